/*
 * Checks how a physics scene is turned into a differentiable one and how its back-propagation
 * settings, statistics and gradients behave afterwards. The tests build actors through the
 * fixture, call the diffsim functions, then look straight into the ECS registry to see which
 * components and context tags exist and what they hold. Failures travel through an Error argument,
 * so the tests compare message text as well as state. The order matters: settings and gradients
 * are reachable after MakeSceneDifferentiable has succeeded, and until then the accessors report
 * an error. Constraints are tested apart from this, on bare entities with a recorder in place of
 * the normal assertion handler.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "testing/differentiable_fixtures.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_scene.h"

#include "articulated/tarvo_articulated_body.h"
#include "system/tarvo_constraint.h"
#include "articulated/tarvo_pose_controller.h"
#include "system/tarvo_diff_components.h"
#include "system/tarvo_differentiable.h"
#include "ecs/tarvo_ecs_utils.h"
#include "scene/tarvo_scene_impl.h"
#include "step/tarvo_island.h"
#include "testing/articulated_arm_params.h"

namespace tarvo {
namespace {

using Registry = entt::basic_registry<entt::entity>;
// At namespace scope so that the captureless lambdas in the table of bad settings can use them and
// still convert to plain function pointers.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Adds shorthands to the shared fixture. Scene state is read from the registry and log state from
// the captured messages, so a test can tell that a call left both alone.
class SceneDifferentiableTest : public testing::DifferentiableSceneTest {
protected:
    // This overload hides the base class's Cube, so the base must be named in full; an unqualified
    // call would look up this one and not accept a transform. The cube is unrotated and moves only
    // along z, which lets a test place a second cube clear of the first, as with 1 and 4.
    Actor* Cube(float z = 1.0f) { return DifferentiableSceneTest::Cube(TransformRT{Quaternion{}, {0.0f, 0.0f, z}}); }

    Actor* RobotWithController() {
        Actor* robot = TwoLinkRobot();
        AddController(robot);
        return robot;
    }
    // Kept apart from the robot's creation because one test removes the controller and adds it
    // again to the same robot. The EXPECT records a failure without returning, so the calling test
    // carries on.
    static void AddController(Actor* robot) {
        PoseControllerParams gains;
        gains.jointTracking.push_back({100.0f, 1.0f, -1.0f});
        Error error;
        robot->AddPoseController(gains, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    }

    // The mark is a tag in the registry's context, one per registry, not a component on an actor.
    bool Differentiable() { return Reg().ctx().contains<TagDifferentiableScene>(); }
    size_t Warnings() { return Texts(LogChannel::Warning).size(); }
};

// The refusals of making a scene differentiable; each leaves the scene as it was.
TEST_F(SceneDifferentiableTest, EntryChecksRefuseAndChangeNothing) {
    // The scene is made by a function rather than stored, because it must be built after SetUp has
    // run for that case. What the function returns is handed to the call under test.
    struct Case {
        const char* what;
        std::function<Scene*()> scene;
        const char* message;
    };
    // The lambdas capture by reference and so read _scene when they are called, not when the table
    // is built. The null case still leaves _scene in place, and the checks below look at that
    // scene for every case.
    const std::vector<Case> cases = {
        {"null", [] { return static_cast<Scene*>(nullptr); }, "Invalid scene"},
        {"BDF2",
         [&] {
             SolverParams solver = _scene->GetSolverParams();
             solver.integrationMethod = IntegrationMethod::BDF2;
             Error error;
             _scene->SetSolverParams(solver, error);
             EXPECT_TRUE(error.IsOK()) << error.GetMessage();
             return _scene;
         },
         "Differentiable scenes require SolverParams.integrationMethod to be backward Euler."},
        {"dynamic soft actor",
         [&] {
             SoftCube();
             return _scene;
         },
         "Actor type is not differentiable."},
        {"skinned robot",
         [&] {
             Actor* robot = RobotWithController();
             // The component is put on the robot directly, so the robot differs from the accepted
             // one in ActorsGetTheirGradientComponents by this component alone.
             Reg().emplace<CArticulatedSkinningData>(E(robot),
                                                     DSkinningTransform(SkinningWeightsByBone({}, {}, 1, 7)));
             return _scene;
         },
         "Differentiable articulated actors do not support skinning."},
    };
    for (const Case& c : cases) {
        // Sets the fixture up again for each case, so that BDF2 or an actor from one case is not
        // there to cause the refusal expected in the next.
        SetUp();
        Scene* scene = c.scene();
        // An otherwise acceptable actor, added after the one that causes the refusal. If
        // components were handed out before all the checks had passed, this cube would show it.
        Actor* cube = Cube();
        // Taken after the case has changed the scene, so the comparison below sees only what
        // MakeSceneDifferentiable did.
        const SolverParams before = _scene->GetSolverParams();
        Error error;
        diffsim::MakeSceneDifferentiable(scene, error);
        EXPECT_STREQ(error.GetMessage(), c.message) << c.what;
        EXPECT_FALSE(Differentiable()) << c.what;
        EXPECT_FALSE(Reg().all_of<CDiffStateGrad>(E(cube))) << c.what;
        EXPECT_EQ(_scene->GetSolverParams().experimentalEval.explicitNormals, before.experimentalEval.explicitNormals)
            << c.what;
        // The checks must come before the settings are overridden, since an override would log a
        // Warning even if the call then failed.
        EXPECT_EQ(Warnings(), 0u) << c.what;
    }
}

// An Error is input as well as output: a call given one that already holds a failure returns early
// and keeps the first message. This lets callers chain several calls and test the error once at
// the end.
TEST_F(SceneDifferentiableTest, AFailureAlreadyHeldStopsIt) {
    Error error;
    TARVO_SET_ERROR(error, "earlier");
    diffsim::MakeSceneDifferentiable(_scene, error);
    EXPECT_STREQ(error.GetMessage(), "earlier");
    EXPECT_FALSE(Differentiable());
}

// The getters return a value even when they fail, so a caller that ignores the error reads
// defaults and not leftovers. The numbers are pinned here, so changing a default means changing
// this test.
TEST_F(SceneDifferentiableTest, AccessorsOfASceneNotDifferentiableReturnTheDefaults) {
    Error error;
    const diffsim::BackPropagationSolverParams params = diffsim::GetBackPropagationSolverParams(_scene, error);
    EXPECT_STREQ(error.GetMessage(), "Not a differentiable scene");
    EXPECT_EQ(params.verbosity, 2);
    EXPECT_FALSE(params.useNewtonSolver);
    EXPECT_EQ(params.maxIter, 10);
    EXPECT_FLOAT_EQ(params.absTol, 0.001f);
    EXPECT_FLOAT_EQ(params.relTol, 1e-10f);
    EXPECT_EQ(params.convergenceMode, 0);
    EXPECT_FLOAT_EQ(params.linearAbsTol, 1e-10f);
    EXPECT_FLOAT_EQ(params.finiteDifferenceEps, 1e-4f);
    EXPECT_FALSE(params.debugChecks);

    for (const char* what : {"stats", "set", "reset"}) {
        // A new Error on each pass, so the message checked below can only come from this pass's
        // call.
        Error e;
        if (std::string(what) == "stats") {
            const diffsim::BackPropagationSceneStats stats = diffsim::GetBackPropagationSceneStats(_scene, e);
            EXPECT_EQ(stats.maxIterations, 0);
            // With no back-propagation done, converged is true and not false; a caller must look
            // at the error to tell this from a real solve.
            EXPECT_TRUE(stats.converged);
        } else if (std::string(what) == "set") {
            diffsim::SetBackPropagationSolverParams(_scene, {}, e);
        } else {
            diffsim::ResetBackPropagation(_scene, e);
        }
        EXPECT_STREQ(e.GetMessage(), "Not a differentiable scene") << what;
        // Needs its own Error, because e already holds a failure. A null scene has its own
        // message, so the pointer is checked before the differentiable tag.
        Error null;
        diffsim::ResetBackPropagation(nullptr, null);
        EXPECT_STREQ(null.GetMessage(), "Invalid scene");
    }
}

// A cube, the static ground and a two-link robot with a pose controller.
TEST_F(SceneDifferentiableTest, ActorsGetTheirGradientComponents) {
    Actor* cube = Cube();
    Actor* robot = RobotWithController();
    SolverParams solver = _scene->GetSolverParams();
    // Both flags are set to the opposite of what the call should leave, so the later checks cannot
    // pass merely because the scene started that way.
    solver.experimentalEval.explicitNormals = false;
    solver.experimentalEval.implicitNormalForceForDissipation = true;
    Error setError;
    _scene->SetSolverParams(solver, setError);
    ASSERT_TRUE(setError.IsOK()) << setError.GetMessage();

    Error error;
    diffsim::MakeSceneDifferentiable(_scene, error);
    // ASSERT rather than EXPECT, since the component lookups below require that the components
    // exist.
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ASSERT_TRUE(Differentiable());

    const entt::entity c = E(cube);
    // For a free rigid cube the state and the derived state both have 6 rows. The contact gradient
    // is held twice, once for the current and once for the previous state.
    EXPECT_EQ(Reg().get<CDiffStateGrad>(c).value.Rows(), 6);
    EXPECT_EQ(Reg().get<CDiffForceGrad>(c).value.Rows(), 6);
    EXPECT_EQ(Reg().get<CDiffContainerState>(c).value.Rows(), 6);
    EXPECT_EQ(Reg().get<CActorDerivedStateInfo>(c).value, 6);
    EXPECT_EQ(Reg().get<CDiffDerivedStepGrad>(c).value.Rows(), 6);
    EXPECT_EQ(Reg().get<CDiffContactGrad<GradTarget::CurrentState>>(c).value.Rows(), 6);
    EXPECT_EQ(Reg().get<CDiffContactGrad<GradTarget::PreviousState>>(c).value.Rows(), 6);

    const entt::entity r = E(robot);
    const int32_t dofs = robot->GetNumDofs();
    // The robot's derived state is larger than its state by 12, so the two gradients differ in
    // size: with 8 degrees of freedom, for example, 20 rows against 8. Code that mixes them up
    // could still pass for the cube, where both are 6.
    EXPECT_EQ(Reg().get<CActorDerivedStateInfo>(r).value, dofs + 12);
    EXPECT_EQ(Reg().get<CDiffDerivedStepGrad>(r).value.Rows(), dofs + 12);
    EXPECT_EQ(Reg().get<CDiffStateGrad>(r).value.Rows(), dofs);
    EXPECT_EQ(Reg().get<CDiffTargetPoseGrad>(r).propagated.Rows(), dofs);
    EXPECT_EQ(Reg().get<CDiffTargetPoseGrad>(r).newPose.Rows(), dofs);
    EXPECT_EQ(Reg().get<CActorDiffInputInfo>(r).value, dofs);
    // Gradients are split between the robot and its links: contact gradients sit on the links,
    // while state and derived-step gradients sit on the robot's own entity. The links must not
    // carry the latter.
    for (const entt::entity link : Reg().get<CGroupMembers>(r).actors) {
        EXPECT_TRUE(Reg().all_of<CDiffContactGrad<GradTarget::CurrentState>>(link));
        EXPECT_TRUE(Reg().all_of<CDiffContactGrad<GradTarget::PreviousState>>(link));
        EXPECT_FALSE(Reg().any_of<CDiffStateGrad>(link));
        EXPECT_FALSE(Reg().any_of<CDiffDerivedStepGrad>(link));
    }
    // Counts the constraints visited, because the loop would pass without checking anything if the
    // view were empty.
    size_t marked = 0;
    for (const entt::entity constraint : Reg().view<TagConstraintWithDifferentiableInput>()) {
        EXPECT_TRUE(Reg().all_of<CConstraintGlobalInputSparsityCache>(constraint));
        ++marked;
    }
    EXPECT_GT(marked, 0u);

    // The static ground has no state to differentiate, so it gets none of these components even
    // though it takes part in contacts.
    const entt::entity p = E(_plane);
    EXPECT_FALSE(Reg().any_of<CDiffStateGrad>(p));
    EXPECT_FALSE(Reg().any_of<CDiffContactGrad<GradTarget::CurrentState>>(p));
    EXPECT_FALSE(Reg().any_of<CActorDerivedStateInfo>(p));

    // The improved settings, without the pair the solver checks refuse.
    const SolverParams now = _scene->GetSolverParams();
    // Started as false and true and must end as true and false. The two flags exclude each other,
    // so turning explicit normals on means clearing the other in the same change.
    EXPECT_TRUE(now.experimentalEval.explicitNormals);
    EXPECT_FALSE(now.experimentalEval.implicitNormalForceForDissipation);
    EXPECT_EQ(now.nonLinearSolver.lineSearchType, LineSearchType::Armijo);
    // The improvement reaches the contact parameters of actors that existed before the call, not
    // just the solver settings.
    Error cube_contact;
    EXPECT_TRUE(cube->GetContactParams(cube_contact).frictionWithColliderNormal);

    Error statsError;
    const diffsim::BackPropagationSceneStats stats = diffsim::GetBackPropagationSceneStats(_scene, statsError);
    EXPECT_TRUE(statsError.IsOK()) << statsError.GetMessage();
    // Before any back-propagation the statistics are zero with both flags true, and reading them
    // is no longer an error.
    EXPECT_EQ(stats.totalTime, 0.0);
    EXPECT_EQ(stats.solveTime, 0.0);
    EXPECT_EQ(stats.maxIterations, 0);
    EXPECT_EQ(stats.residualNorm, 0.0);
    EXPECT_TRUE(stats.finiteDifferenceStable);
    EXPECT_TRUE(stats.converged);

    // Again: nothing changes and nothing is logged.
    const size_t logged = Messages().size();
    // A marker value: a second call that created the component anew or zeroed it would lose the 5.
    Reg().get<CDiffStateGrad>(c).value.Data()[0] = 5.0f;
    diffsim::MakeSceneDifferentiable(_scene, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(Messages().size(), logged);
    EXPECT_EQ(Reg().get<CDiffStateGrad>(c).value.Data()[0], 5.0f);

    // A later cube gets its components; the target-pose assembly runs; the controller is removed
    // and added again.
    Actor* later = Cube(4.0f);
    // Once the scene is differentiable, actors get their components on creation, without a second
    // call to MakeSceneDifferentiable.
    EXPECT_EQ(Reg().get<CDiffStateGrad>(E(later)).value.Rows(), 6);
    EXPECT_EQ(Reg().get<CDiffContactGrad<GradTarget::PreviousState>>(E(later)).value.Rows(), 6);
    _scene->Step(0.01);
    Error removeError;
    robot->RemovePoseController(removeError);
    ASSERT_TRUE(removeError.IsOK()) << removeError.GetMessage();
    // Removing the controller drops the target-pose gradient, but the input count stays as a
    // component with value 0. Code may therefore read the count whether or not there is a
    // controller.
    EXPECT_FALSE(Reg().any_of<CDiffTargetPoseGrad>(r));
    EXPECT_EQ(Reg().get<CActorDiffInputInfo>(r).value, 0);
    // Stepping here covers the robot without a controller, so that nothing in the step relies on
    // the removed gradient.
    _scene->Step(0.01);
    AddController(robot);
    EXPECT_EQ(Reg().get<CDiffTargetPoseGrad>(r).propagated.Rows(), dofs);
    _scene->Step(0.01);
}

// The improved settings' override Warnings are given once per process, not once per scene.
TEST_F(SceneDifferentiableTest, TheImprovedSettingsWarnOnce) {
    // Counts by a fixed part of the message, so other Warnings do not disturb the result.
    const auto overrides = [&] {
        size_t n = 0;
        for (const std::string& w : Texts(LogChannel::Warning)) {
            n += w.find("Overriding SolverParams.experimentalEval.implicitNormalForceForDissipation") != std::string::npos
                     ? 1
                     : 0;
        }
        return n;
    };
    size_t afterFirst = 0;
    for (int k = 0; k < 2; ++k) {
        // The scene must use backward Euler, or the call would be refused before it reached the
        // overrides.
        Scene* scene = testing::BackwardEulerScene(_context.get(), "another");
        SolverParams solver = scene->GetSolverParams();
        solver.experimentalEval.implicitNormalForceForDissipation = true;
        solver.experimentalEval.explicitNormals = false;
        Error error;
        // The same Error goes to both calls. If this one failed, the next would stop at once and
        // keep the message, so the single ASSERT covers both.
        scene->SetSolverParams(solver, error);
        diffsim::MakeSceneDifferentiable(scene, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        EXPECT_FALSE(scene->GetSolverParams().experimentalEval.implicitNormalForceForDissipation);
        if (k == 0) {
            afterFirst = overrides();
            // At most one, not exactly one, because an earlier test in the same process may have
            // used up the Warning. Run alone, the counts are 1 and then still 1; run after such a
            // test, they can be 0 and 0.
            EXPECT_LE(afterFirst, 1u);
        } else {
            EXPECT_EQ(overrides(), afterFirst);
        }
    }
}

// On a differentiable scene SetSolverParams forces explicit normals; the implicit normal force,
// which they exclude, is then cleared with a Warning rather than stored.
TEST_F(SceneDifferentiableTest, ForcedExplicitNormalsClearTheImplicitNormalForce) {
    Error error;
    diffsim::MakeSceneDifferentiable(_scene, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    SolverParams solver = _scene->GetSolverParams();
    // Asks for exactly the pair that the scene must not hold: explicit normals off and the
    // implicit normal force on.
    solver.experimentalEval.explicitNormals = false;
    solver.experimentalEval.implicitNormalForceForDissipation = true;
    _scene->SetSolverParams(solver, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const SolverParams stored = _scene->GetSolverParams();
    EXPECT_TRUE(stored.experimentalEval.explicitNormals);
    EXPECT_FALSE(stored.experimentalEval.implicitNormalForceForDissipation);
    Error again;
    // The stored record must itself be acceptable input, so that reading the settings, changing
    // one field and writing them back works.
    _scene->SetSolverParams(stored, again);
    EXPECT_TRUE(again.IsOK()) << again.GetMessage();
    bool warned = false;
    for (const std::string& w : Texts(LogChannel::Warning)) {
        warned |= w.find("Overriding SolverParams.experimentalEval.implicitNormalForceForDissipation = true. "
                         "Setting to false") != std::string::npos;
    }
    // Expected whatever ran before in the process, so the once-per-process limit tested above must
    // not be applied to this path.
    EXPECT_TRUE(warned);
}

// Settings that would make the finite-difference products NaN, or the solve meaningless, are
// refused and leave the stored record.
TEST_F(SceneDifferentiableTest, SolverParamsAreCheckedBeforeTheyAreStored) {
    Error error;
    diffsim::MakeSceneDifferentiable(_scene, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    diffsim::BackPropagationSolverParams good;
    // Zero is the lowest accepted value for both maxIter and absTol; -1 is refused for each in the
    // table below.
    good.maxIter = 0;
    good.absTol = 0.0f;
    good.useNewtonSolver = true;
    good.finiteDifferenceEps = 1e-3f;
    diffsim::SetBackPropagationSolverParams(_scene, good, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // Shows that the record was really stored. This value also serves later as a sign that a
    // refused record did not replace it.
    EXPECT_TRUE(diffsim::GetBackPropagationSolverParams(_scene, error).useNewtonSolver);

    // The last levels and modes that name an item are taken.
    good.verbosity = 3;
    // The values just past these ends, 4 and 2, are refused below. Both also differ from the
    // defaults of 2 and 0, which makes an unwanted overwrite visible.
    good.convergenceMode = 1;
    diffsim::SetBackPropagationSolverParams(_scene, good, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();

    using Change = void (*)(diffsim::BackPropagationSolverParams&);
    // Three messages: one shared by the numeric fields and one each for verbosity and convergence
    // mode, so the caller learns which of those two is out of range.
    constexpr const char* kValues = "Invalid back-propagation solver params.";
    constexpr const char* kVerbosity = "Invalid back-propagation verbosity (BackPropagationSolverParams::verbosity).";
    constexpr const char* kMode =
        "Invalid back-propagation convergence mode (BackPropagationSolverParams::convergenceMode).";
    struct Case {
        const char* what;
        Change change;
        const char* message;
    };
    // Each entry spoils one field. NaN needs its own entries because every ordered comparison with
    // it is false, so a test such as eps <= 0 would let it through. Being finite and positive is
    // not enough for eps either: 1.5 and 1e38 are refused, while 1e-3 was accepted above.
    const Case bad[] = {
        {"zero eps", [](diffsim::BackPropagationSolverParams& p) { p.finiteDifferenceEps = 0.0f; }, kValues},
        {"negative eps", [](diffsim::BackPropagationSolverParams& p) { p.finiteDifferenceEps = -1e-4f; }, kValues},
        {"NaN eps", [](diffsim::BackPropagationSolverParams& p) { p.finiteDifferenceEps = kNaN; }, kValues},
        {"inf eps", [](diffsim::BackPropagationSolverParams& p) { p.finiteDifferenceEps = kInf; }, kValues},
        {"eps 1e38", [](diffsim::BackPropagationSolverParams& p) { p.finiteDifferenceEps = 1e38f; }, kValues},
        {"eps 1.5", [](diffsim::BackPropagationSolverParams& p) { p.finiteDifferenceEps = 1.5f; }, kValues},
        {"negative absTol", [](diffsim::BackPropagationSolverParams& p) { p.absTol = -1.0f; }, kValues},
        {"NaN relTol", [](diffsim::BackPropagationSolverParams& p) { p.relTol = kNaN; }, kValues},
        {"inf linearAbsTol", [](diffsim::BackPropagationSolverParams& p) { p.linearAbsTol = kInf; }, kValues},
        {"maxIter -1", [](diffsim::BackPropagationSolverParams& p) { p.maxIter = -1; }, kValues},
        {"verbosity 99", [](diffsim::BackPropagationSolverParams& p) { p.verbosity = 99; }, kVerbosity},
        {"verbosity 4", [](diffsim::BackPropagationSolverParams& p) { p.verbosity = 4; }, kVerbosity},
        {"verbosity -1", [](diffsim::BackPropagationSolverParams& p) { p.verbosity = -1; }, kVerbosity},
        {"convergenceMode 99", [](diffsim::BackPropagationSolverParams& p) { p.convergenceMode = 99; }, kMode},
        {"convergenceMode 2", [](diffsim::BackPropagationSolverParams& p) { p.convergenceMode = 2; }, kMode},
        {"convergenceMode -1", [](diffsim::BackPropagationSolverParams& p) { p.convergenceMode = -1; }, kMode},
    };
    for (const Case& c : bad) {
        // Starts from the defaults, not from the stored record, so all four fields checked below
        // differ from what is stored. If the zero eps record were stored by mistake,
        // useNewtonSolver would read false and verbosity 2 instead of 3.
        diffsim::BackPropagationSolverParams p;
        c.change(p);
        Error refused;
        diffsim::SetBackPropagationSolverParams(_scene, p, refused);
        EXPECT_STREQ(refused.GetMessage(), c.message) << c.what;
        Error read;
        const diffsim::BackPropagationSolverParams stored = diffsim::GetBackPropagationSolverParams(_scene, read);
        EXPECT_TRUE(stored.useNewtonSolver) << c.what;
        EXPECT_FLOAT_EQ(stored.finiteDifferenceEps, 1e-3f) << c.what;
        EXPECT_EQ(stored.verbosity, 3) << c.what;
        EXPECT_EQ(stored.convergenceMode, 1) << c.what;
    }
}

TEST_F(SceneDifferentiableTest, ResetZeroesTheGradientsAndLeavesThePreparedState) {
    Actor* cube = Cube();
    Actor* robot = RobotWithController();
    Error error;
    diffsim::MakeSceneDifferentiable(_scene, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const entt::entity c = E(cube);
    const entt::entity r = E(robot);
    // Non-zero values are planted by hand in place of a real backward pass, at different rows, so
    // a reset that cleared only the first entry would be caught.
    Reg().get<CDiffStateGrad>(c).value.Data()[2] = 1.0f;
    Reg().get<CDiffDerivedStepGrad>(c).value.Data()[5] = 2.0f;
    Reg().get<CDiffTargetPoseGrad>(r).propagated.Data()[0] = 3.0f;
    Reg().get<CDiffTargetPoseGrad>(r).newPose.Data()[0] = 4.0f;
    // Also set by hand, to stand for a backward pass that has been prepared.
    Reg().ctx().emplace<TagBackPropagationPrepared>();
    diffsim::ResetBackPropagation(_scene, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(Reg().get<CDiffStateGrad>(c).value.Data()[2], 0.0f);
    EXPECT_EQ(Reg().get<CDiffDerivedStepGrad>(c).value.Data()[5], 0.0f);
    EXPECT_EQ(Reg().get<CDiffTargetPoseGrad>(r).propagated.Data()[0], 0.0f);
    // Only what is handed on is reset: the accumulated new-target gradient stays.
    EXPECT_EQ(Reg().get<CDiffTargetPoseGrad>(r).newPose.Data()[0], 4.0f);
    // The gradients are zeroed in place: the component and its 6 rows stay, so no new set-up is
    // needed before the next pass.
    EXPECT_EQ(Reg().get<CDiffStateGrad>(c).value.Rows(), 6);
    // The reset takes the scene out of the prepared state; "leaves" in the test's name has that
    // sense, not that the tag is kept.
    EXPECT_FALSE(Reg().ctx().contains<TagBackPropagationPrepared>());
}

// The constraint kinds whose targets may be differentiable inputs: all of the kind's targets, and
// never a link tied to an outside actor.
TEST_F(SceneDifferentiableTest, ConstraintTargetsMustAllBeDifferentiable) {
    struct Case {
        const char* what;
        ConstraintType type;
        int32_t targets;
        bool mixedLinks;
        const char* assertion; // null: accepted
    };
    // The first entry is the accepted one. The second changes only the target count, from 6 to 3,
    // and the last only the mixed-links flag, so each refusal can be traced to that one
    // difference.
    const std::vector<Case> cases = {
        {"pivot to target, 6 targets", ConstraintType::RigidPivotToRigidTarget, 6, false, nullptr},
        {"pivot to target, 3 targets", ConstraintType::RigidPivotToRigidTarget, 3, false,
         "This constraint does not support differentiability of targets"},
        {"spherical joint", ConstraintType::RigidSphericalJoint, 0, false,
         "A constraint with no target does not require differentiability components"},
        {"mixed links", ConstraintType::RigidPivotToRigidTarget, 6, true,
         "Differentiability not supported for constraints between links of an articulated body and external "
         "actors."},
    };
    for (const Case& c : cases) {
        // While recording is on, a failed assertion is added to this list instead of going to the
        // normal handler, which lets the test read its message.
        std::vector<testing::RecordedAssertion>& assertions = testing::RecordAssertions();
        // A bare entity with nothing but the constraint's description is enough, because the
        // decision rests on the type, the targets and the link flag.
        const entt::entity e = Reg().create();
        CConstraintInfo& info = Reg().emplace<CConstraintInfo>(e);
        info.type = c.type;
        // One inner list with the wanted number of entries, all zero; for the spherical joint that
        // list is empty.
        info.actorTargets = {std::vector<int32_t>(size_t(c.targets), 0)};
        info.hasMixedLinks = c.mixedLinks;
        EmplaceConstraintDifferentiabilityComponents(Reg(), e);
        if (c.assertion == nullptr) {
            // The streamed text is evaluated only when the expectation fails, that is, when the
            // list has an entry, so front() is not called on an empty list.
            EXPECT_TRUE(assertions.empty()) << c.what << ": " << assertions.front().message;
            EXPECT_TRUE(Reg().all_of<TagConstraintWithDifferentiableInput>(e)) << c.what;
            EXPECT_TRUE(Reg().all_of<CConstraintGlobalInputSparsityCache>(e)) << c.what;
        } else {
            // Must be ASSERT: front() on an empty vector is undefined. Only the first message is
            // compared, since code that goes on after a recorded assertion may add more.
            ASSERT_FALSE(assertions.empty()) << c.what;
            EXPECT_EQ(assertions.front().message, c.assertion) << c.what;
        }
        // Takes the recording handler out again by setting an empty one, before the next case
        // installs its own.
        assert_impl::SetOnAssertFn({});
    }
}

} // namespace
} // namespace tarvo
