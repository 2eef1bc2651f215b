/*
 * Checks the pass that moves a scene and its actors to one fixed combination of convergence
 * settings, and the companion check that warns wherever they differ from it. The fixture builds a
 * scene that disagrees with the combination on every point; each test then applies or checks it
 * and reads the result back from the parameters or from the logged warnings. Because a given
 * warning is logged once per process, tests that expect warnings run their body in a child process
 * and report through its exit code. Tests in the parent process apply without warnings, or only
 * when nothing is left to warn about.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/context_fixtures.h"
#include "utils/log_capture.h"

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_scene.h"

#include "actor/tarvo_common_components.h"
#include "ecs/tarvo_ecs_utils.h"
#include "scene/tarvo_scene_impl.h"
#include "system/tarvo_simulation.h"

namespace tarvo {
namespace {

// Texts logged by the applying pass. They are compared whole, so the closing newline and the
// punctuation count. Only these three settings are announced when overridden: the changes to
// explicit normals and to the line search are made silently.
const char* const kFrictionOverride =
    "Overriding ContactParams.frictionWithColliderNormal = false. Setting to true.\n";
const char* const kInertiaOverride = "Overriding EnableNewtonEulerInertia(). Setting to false.\n";
const char* const kDissipationOverride =
    "Overriding SolverParams.experimentalEval.implicitNormalForceForDissipation = true. Setting to false\n";
// Texts logged by the check, which changes nothing. Unlike the applying pass it has one for each
// of the five settings, explicit normals and line search included.
const char* const kFrictionExpected = "Expected ContactParams.frictionWithColliderNormal = true.\n";
const char* const kInertiaExpected = "Expected EnableNewtonEulerInertia(false).\n";
const char* const kDissipationExpected =
    "Expected SolverParams.experimentalEval.implicitNormalForceForDissipation = false.\n";
const char* const kNormalsExpected = "Expected SolverParams.experimentalEval.explicitNormals = true.\n";
const char* const kLineSearchExpected =
    "Expected SolverParams.nonLinearSolver.lineSearchType = LineSearchType::Armijo.\n";

// Two rigid cubes and a scene whose settings all differ from the improved combination.
class ImprovedConvergenceTest : public testing::LogCaptureTest {
protected:
    // The base fixture goes first so that the log is captured before the scene is built. The
    // parameters then go through the public setter, and the line search iterations are zeroed last
    // by direct write, since the setter would refuse them.
    void SetUp() override {
        LogCaptureTest::SetUp();
        _context.reset(CreateContext(0));
        _scene = static_cast<SceneImpl*>(_context->CreateScene("convergence"));
        Error error;
        // Unit cubes centred at x = 0 and x = 3, which leaves 2 m between their faces. Two actors
        // let the tests see that a warning comes once for the process and not once per actor.
        for (const NdArray<float, 3>& at : {NdArray<float, 3>{0, 0, 0}, NdArray<float, 3>{3, 0, 0}}) {
            RigidActorParams cube;
            cube.shape = testing::BoxSurfaceShape(_context.get(), {-0.5f, -0.5f, -0.5f}, {1, 1, 1}, error);
            cube.worldFromLocal.translation = at;
            cube.contact.frictionWithColliderNormal = false;
            Actor* actor = _scene->CreateRigidActor(cube, error);
            experimental::EnableNewtonEulerInertia(actor, true, error);
            _cubes.push_back(actor);
        }
        SolverParams solver = _scene->GetSolverParams();
        solver.experimentalEval.implicitNormalForceForDissipation = true;
        // Has to be off along with the line above: the setter refuses an implicit normal force for
        // dissipation while explicit normals are on.
        solver.experimentalEval.explicitNormals = false;
        solver.nonLinearSolver.lineSearchType = LineSearchType::ResidualNorm;
        _scene->SetSolverParams(solver, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        SetLineSearch(LineSearchType::ResidualNorm, 0);
    }

    // Written into the scene's settings directly: SetSolverParams refuses a line search without
    // iterations, which a scene may still hold (one restored from a file, say).
    void SetLineSearch(LineSearchType type, int32_t maxIter) {
        // A reference to the parameters held in the registry's context, so the writes take effect
        // at once and pass no validation.
        NonLinearSolverParams& solver = _scene->GetRegistry().ctx().get<CSimulationParams>().nonLinearSolver;
        solver.lineSearchType = type;
        solver.lineSearchMaxIter = maxIter;
    }

    // For the once-per-process cases, which run in a child process of their own (its flags
    // cleared): the warnings the body logs, compared with the expected ones; the exit code says
    // whether they matched, and stderr what came instead. The body may look at _warnings, the
    // warnings so far.
    template <typename Body> void ExpectWarningsInFreshProcess(const std::vector<std::string>& expected, Body body) {
        // EXPECT_EXIT runs the block in the child, so nothing it changes, _warnings included,
        // reaches the parent. That is why the comparison is made inside the block and only the
        // exit code comes back: 0 for a match, 1 for a mismatch, and higher codes for a body that
        // gives up early.
        EXPECT_EXIT(
            {
                _warnings.clear();
                log_impl::SetLogFn([this](LogChannel channel, const char* message, const char*, int) {
                    // Other channels are dropped, so ordinary log output can't upset the
                    // comparison, which is exact in number, order and text.
                    if (channel == LogChannel::Warning) {
                        _warnings.emplace_back(message);
                    }
                });
                body();
                log_impl::SetLogFn({});
                if (_warnings != expected) {
                    for (const std::string& w : _warnings) {
                        // The brackets make a trailing newline or an empty message visible.
                        std::fprintf(stderr, "logged: [%s]\n", w.c_str());
                    }
                    // Any code but 0 fails the test in the parent, and gtest then prints what the
                    // child wrote to stderr.
                    std::exit(1);
                }
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }

    // Declared before the plain pointers below, which are reached through it and must not be used
    // once it is gone.
    testing::ContextPtr _context;
    SceneImpl* _scene = nullptr;
    std::vector<Actor*> _cubes;
    // Filled only inside the child process; parent tests read the captured log through Texts
    // instead.
    std::vector<std::string> _warnings;
};

TEST_F(ImprovedConvergenceTest, ApplyingWritesTheCombinationAndKeepsEveryOtherSetting) {
    const SolverParams before = _scene->GetSolverParams();
    // False applies the settings without logging what was overridden.
    _scene->ApplyImprovedConvergenceSettings(false);
    Error error;
    for (Actor* cube : _cubes) {
        EXPECT_TRUE(cube->GetContactParams(error).frictionWithColliderNormal);
        EXPECT_FALSE(experimental::IsNewtonEulerInertiaEnabled(cube, error));
    }
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const SolverParams after = _scene->GetSolverParams();
    EXPECT_FALSE(after.experimentalEval.implicitNormalForceForDissipation);
    EXPECT_TRUE(after.experimentalEval.explicitNormals);
    EXPECT_EQ(after.nonLinearSolver.lineSearchType, LineSearchType::Armijo);
    // The fixture left 0 iterations here, and an Armijo search needs at least one, so 0 was raised
    // to 1.
    EXPECT_EQ(after.nonLinearSolver.lineSearchMaxIter, 1);
    // Everything else as it was.
    SolverParams expected = before;
    // The expected state is the earlier one with just the four solver settings of the combination
    // replaced. Any other field that the pass touched would then differ in the comparisons below.
    expected.experimentalEval.implicitNormalForceForDissipation = false;
    expected.experimentalEval.explicitNormals = true;
    expected.nonLinearSolver.lineSearchType = LineSearchType::Armijo;
    expected.nonLinearSolver.lineSearchMaxIter = 1;
    // Compared field by field, so a setting added to the parameters is covered only once it has a
    // line here.
    const NonLinearSolverParams& a = after.nonLinearSolver;
    const NonLinearSolverParams& e = expected.nonLinearSolver;
    EXPECT_EQ(a.solverType, e.solverType);
    EXPECT_EQ(a.dResidualAssemblyPeriod, e.dResidualAssemblyPeriod);
    EXPECT_EQ(a.maxIter, e.maxIter);
    EXPECT_EQ(a.maxElapsedTimeSeconds, e.maxElapsedTimeSeconds);
    EXPECT_EQ(a.convergenceMode, e.convergenceMode);
    EXPECT_EQ(a.absTol, e.absTol);
    EXPECT_EQ(a.relTol, e.relTol);
    EXPECT_EQ(a.relStepTol, e.relStepTol);
    EXPECT_EQ(a.stopIfNoImprovement, e.stopIfNoImprovement);
    EXPECT_EQ(a.psdProjMode, e.psdProjMode);
    EXPECT_EQ(a.gradientDescentFallback, e.gradientDescentFallback);
    EXPECT_EQ(a.explosionControl, e.explosionControl);
    EXPECT_EQ(a.absDivTol, e.absDivTol);
    EXPECT_EQ(a.relDivTol, e.relDivTol);
    EXPECT_EQ(a.lineSearchAlpha, e.lineSearchAlpha);
    EXPECT_EQ(a.lineSearchWolfe1, e.lineSearchWolfe1);
    EXPECT_EQ(a.lineSearchWolfe2, e.lineSearchWolfe2);
    EXPECT_EQ(a.lineSearchMaxRelIncrease, e.lineSearchMaxRelIncrease);
    EXPECT_EQ(a.linearToleranceStrategy, e.linearToleranceStrategy);
    EXPECT_EQ(a.verbosity, e.verbosity);
    EXPECT_EQ(after.integrationMethod, expected.integrationMethod);
    EXPECT_EQ(after.experimentalEval.fadeFriction, expected.experimentalEval.fadeFriction);
    EXPECT_EQ(after.experimentalEval.frictionModel, expected.experimentalEval.frictionModel);
    EXPECT_EQ(after.experimentalEval.consistencyResNorm, expected.experimentalEval.consistencyResNorm);
    EXPECT_EQ(after.experimentalEval.consistencyResNormStep, expected.experimentalEval.consistencyResNormStep);
    EXPECT_EQ(after.linearSolver.maxIter, expected.linearSolver.maxIter);
    EXPECT_TRUE(Texts(LogChannel::Warning).empty());

    // Nothing differs any more, so warnings have nothing to say.
    _scene->ApplyImprovedConvergenceSettings(true);
    // This can run in the parent process because an apply that overrides nothing logs nothing, and
    // so uses up none of the once-only warnings.
    EXPECT_TRUE(Texts(LogChannel::Warning).empty());
}

// The applied count is the larger of the given one and 1: 0 and -3 both become 1, while 1 and 7
// stay as they are. A larger count chosen by the caller is thus kept.
TEST_F(ImprovedConvergenceTest, TheLineSearchGetsAtLeastOneIteration) {
    for (const auto& [given, applied] : std::vector<std::pair<int32_t, int32_t>>{{0, 1}, {-3, 1}, {1, 1}, {7, 7}}) {
        // Sets the type back as well, so that each case starts away from Armijo and the pass has a
        // change to make.
        SetLineSearch(LineSearchType::ResidualNorm, given);
        _scene->ApplyImprovedConvergenceSettings(false);
        EXPECT_EQ(_scene->GetSolverParams().nonLinearSolver.lineSearchMaxIter, applied) << given;
    }
}

// Both cubes need the friction and inertia overrides, yet each text is expected once. The two
// later applies in the body must add nothing to the list.
TEST_F(ImprovedConvergenceTest, EachOverrideIsLoggedOncePerProcess) {
    ExpectWarningsInFreshProcess({kFrictionOverride, kInertiaOverride, kDissipationOverride}, [this] {
        _scene->ApplyImprovedConvergenceSettings(true);
        // Counted here as well as at the end, to prove that all three came from the first apply
        // and not from a later one.
        if (_warnings.size() != 3) {
            std::fprintf(stderr, "the first apply logged %zu warnings\n", _warnings.size());
            std::exit(3);
        }
        // The same settings again: the flags are spent.
        Error error;
        // Puts back the differences that the first apply removed, so the second has the same
        // overrides to make and its silence means something.
        for (Actor* cube : _cubes) {
            ContactParams contact = cube->GetContactParams(error);
            contact.frictionWithColliderNormal = false;
            cube->SetContactParams(contact, error);
            experimental::EnableNewtonEulerInertia(cube, true, error);
        }
        SolverParams solver = _scene->GetSolverParams();
        // Implicit normal force for dissipation is refused together with explicit normals.
        solver.experimentalEval.implicitNormalForceForDissipation = true;
        solver.experimentalEval.explicitNormals = false;
        _scene->SetSolverParams(solver, error);
        // The setter could refuse the parameters and leave nothing to override, and the second
        // apply would then be silent for the wrong reason. Reading the value back rules that out.
        if (!error.IsOK() || !_scene->GetSolverParams().experimentalEval.implicitNormalForceForDissipation) {
            std::fprintf(stderr, "the settings again: %s\n", error.GetMessage());
            std::exit(5);
        }
        _scene->ApplyImprovedConvergenceSettings(true);
        // And in another scene: the flags belong to the process.
        auto* other = static_cast<SceneImpl*>(_context->CreateScene("other"));
        // A new scene has none of the fixture's settings, so its cube and solver are given the
        // same three differences by hand.
        RigidActorParams cube;
        cube.shape = testing::BoxSurfaceShape(_context.get(), {-0.5f, -0.5f, -0.5f}, {1, 1, 1}, error);
        cube.contact.frictionWithColliderNormal = false;
        Actor* actor = other->CreateRigidActor(cube, error);
        experimental::EnableNewtonEulerInertia(actor, true, error);
        other->SetSolverParams(solver, error);
        other->ApplyImprovedConvergenceSettings(true);
        // Shows that the silent apply still did its work: a used-up warning suppresses the
        // message, not the override.
        if (!error.IsOK() || !actor->GetContactParams(error).frictionWithColliderNormal) {
            std::fprintf(stderr, "the other scene: %s\n", error.GetMessage());
            std::exit(4);
        }
    });
}

// The fixture differs on all five points, so the first call logs all five, in the order friction,
// inertia, dissipation, normals, line search. The second call finds the same differences, as the
// check corrects nothing, and stays silent.
TEST_F(ImprovedConvergenceTest, TheCheckNamesEachDifferenceOncePerProcess) {
    ExpectWarningsInFreshProcess(
        {kFrictionExpected, kInertiaExpected, kDissipationExpected, kNormalsExpected, kLineSearchExpected}, [this] {
            _scene->WarnIfNotImprovedConvergenceSettings();
            _scene->WarnIfNotImprovedConvergenceSettings();
        });
}

// The combination is applied first so that the line search type is the only difference left. The
// combined type also uses Armijo, but the check accepts only the exact value.
TEST_F(ImprovedConvergenceTest, ArmijoOrResidualNormIsNotArmijo) {
    ExpectWarningsInFreshProcess({kLineSearchExpected}, [this] {
        _scene->ApplyImprovedConvergenceSettings(false);
        SetLineSearch(LineSearchType::ArmijoOrResidualNorm, 3);
        _scene->WarnIfNotImprovedConvergenceSettings();
    });
}

// The friction warning is missing from the expected list although cube 0 still differs at the
// second check: its one chance was used while the channel was off.
TEST_F(ImprovedConvergenceTest, AMessageSwallowedByADisabledChannelNeverComesBack) {
    ExpectWarningsInFreshProcess({kInertiaExpected, kDissipationExpected, kNormalsExpected, kLineSearchExpected},
                                 [this] {
                                     // Only the friction difference is there while the channel is off.
                                     SolverParams solver = _scene->GetSolverParams();
                                     // The copy was taken before the apply and holds the fixture's
                                     // 0 iterations, which SetSolverParams would refuse when the
                                     // copy is handed back below. Any positive count would do.
                                     solver.nonLinearSolver.lineSearchMaxIter = 2;
                                     _scene->ApplyImprovedConvergenceSettings(false);
                                     Error error;
                                     // With everything else just applied, this one cube's friction
                                     // is the only difference the muted check can find, so no
                                     // other warning is used up.
                                     ContactParams contact = _cubes[0]->GetContactParams(error);
                                     contact.frictionWithColliderNormal = false;
                                     _cubes[0]->SetContactParams(contact, error);
                                     log_impl::EnableLogChannel(LogChannel::Warning, false);
                                     _scene->WarnIfNotImprovedConvergenceSettings();
                                     log_impl::EnableLogChannel(LogChannel::Warning, true);
                                     // One differing cube is enough for the inertia warning. The
                                     // saved solver parameters then bring back the other three
                                     // differences: dissipation, normals and line search.
                                     experimental::EnableNewtonEulerInertia(_cubes[1], true, error);
                                     _scene->SetSolverParams(solver, error);
                                     _scene->WarnIfNotImprovedConvergenceSettings();
                                 });
}

TEST_F(ImprovedConvergenceTest, AnActorKindWithoutTheInertiaSettingIsLeftOutOfThatPassAndCheck) {
    // A white-box entity: the cube without its rigid tag has no Newton-Euler setting to ask.
    Error error;
    const entt::entity box = GetEntity(_scene->GetRegistry(), _cubes[0]->GetHandle(), error);
    // Done before the child process starts, so the body sees an actor that still carries its
    // Newton-Euler tag but no longer counts as rigid.
    _scene->GetRegistry().remove<TagRigidActor>(box);
    ExpectWarningsInFreshProcess({kFrictionOverride, kInertiaOverride, kDissipationOverride}, [this, box] {
        _scene->ApplyImprovedConvergenceSettings(true);
        Error read;
        const bool flagSet = _cubes[0]->GetContactParams(read).frictionWithColliderNormal;
        // The pass skips this cube's inertia, so the tag set by the fixture must survive, while
        // its friction, which doesn't depend on the actor being rigid, is still switched on.
        const bool untouched = _scene->GetRegistry().all_of<TagUseNewtonEulerInertia>(box);
        // Only the other cube's inertia was there to override, and nothing is left to expect.
        _scene->WarnIfNotImprovedConvergenceSettings();
        // The check above must add no warning although cube 0 still has its tag, which the
        // comparison of the whole list confirms. Exit code 2 marks a wrong state rather than wrong
        // warnings.
        if (!flagSet || !untouched || !read.IsOK()) {
            std::fprintf(stderr, "flag %d, inertia tag kept %d\n", flagSet, untouched);
            std::exit(2);
        }
    });
}

TEST_F(ImprovedConvergenceTest, TheExperimentalEntry) {
    Error error;
    // A null scene is reported through the error and not dereferenced.
    experimental::ApplyImprovedConvergenceSettings(nullptr, error);
    EXPECT_STREQ(error.GetMessage(), "Invalid scene");
    // The same error object is passed on purpose: it still holds the failure from the null call,
    // and the scene must stay as the fixture left it.
    experimental::ApplyImprovedConvergenceSettings(_scene, error);
    EXPECT_EQ(_scene->GetSolverParams().nonLinearSolver.lineSearchType, LineSearchType::ResidualNorm)
        << "a failure already held: nothing happens";
    // With a clean error the same call goes through, which shows that the held failure alone
    // stopped it.
    Error fresh;
    experimental::ApplyImprovedConvergenceSettings(_scene, fresh);
    EXPECT_TRUE(fresh.IsOK()) << fresh.GetMessage();
    EXPECT_EQ(_scene->GetSolverParams().nonLinearSolver.lineSearchType, LineSearchType::Armijo);
    // The second cube is read to show that the entry reaches the actors as well as the solver
    // parameters.
    EXPECT_TRUE(_cubes[1]->GetContactParams(fresh).frictionWithColliderNormal);
    EXPECT_TRUE(Texts(LogChannel::Warning).empty()) << "the entry applies without warnings";
}

} // namespace
} // namespace tarvo
