// Every robot file of the two public collections in the shared real-robot folder
// (ORDWIN_REAL_ROBOT_COLLECTIONS: example-robot-data and unitree_ros, as their makers publish them;
// see the folder's README) through the library's route, LoadBotPrefabFromUrdfFile then CreateBot,
// and stepped at 0.01 s as a new user steps them: on a fixed base left limp and held at its
// default pose under the documented {20000, 600, -1}, and the legged ones dropped 5 cm onto the
// ground on a free base under the same controller. One CTest case a file, so that they run side by
// side; the few files that cannot be built are refused with a message naming the file and what it
// lacks.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bot_test_models.h"
#include "ordwin_robotics/robotics.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#ifndef ORDWIN_REAL_ROBOT_COLLECTIONS
#define ORDWIN_REAL_ROBOT_COLLECTIONS ""
#endif

namespace ordwin::robotics {
namespace {

namespace fs = std::filesystem;

constexpr double kStep = 0.01;
constexpr int kSteps = 200;
// Steps of a run that may end Diverged.
constexpr int kDivergedAtMost = 5;
constexpr float kNoBase = std::numeric_limits<float>::quiet_NaN();

struct RobotFile {
    const char* file; // under the collections' folder
    // How far any held joint may end from its target (rad, m for a prismatic joint): 2e-3, or 10 %
    // over the error MuJoCo 2.2.2 ends with on the same file under the same gains where those gains
    // cannot hold better against gravity.
    float heldWithin = 2e-3f;
    // Dropped on a free base; the height MuJoCo's base ends at after the same drop, where MuJoCo
    // stands it (NaN where it has none to compare with).
    bool legged = false;
    float mujocoBase = kNoBase;
    // A file that is refused: a text of the refusal, which also names the file.
    const char* refusal = nullptr;
    // How far a joint of the robot built at its limits may move limp: 1e-4, or where links stand
    // within the contact band of each other there (not in each other), as far as their contact
    // moves them.
    float limpAtLimitsWithin = 1e-4f;
};

// The gravity deflection of a joint held by {20000, 600}: its load over the stiffness, which no step
// holds closer (the UR arms' shoulders, as MuJoCo ends them; the TIAGo's suspension, which carries
// the robot's 97 N on 20000 N/m and on which MuJoCo's step blows up).
constexpr float kUr5Shoulder = 1.1f * 2.958e-3f;
constexpr float kUr10Shoulder = 1.1f * 6.04e-3f;
constexpr float kTiagoSuspension = 1.1f * 4.87e-3f;

const RobotFile kFiles[] = {
    {"example-robot-data/robots/alex_description/urdf/alex_nub_hands.urdf", 2e-3f, true, 0.0946f},
    {"example-robot-data/robots/alex_description/urdf/alex_sake_hands.urdf", 2e-3f, true, 0.0518f},
    {"example-robot-data/robots/allegro_hand_description/urdf/allegro_left_hand.urdf"},
    {"example-robot-data/robots/anymal_b_simple_description/robots/anymal-kinova.urdf", 2e-3f, true, 0.5722f},
    {"example-robot-data/robots/asr_twodof_description/urdf/TwoDofs.urdf"},
    {"example-robot-data/robots/b1_description/urdf/b1-z1.urdf", 2e-3f, true, 0.6735f},
    {"example-robot-data/robots/bluevolta_description/urdf/bluevolta.urdf"},
    {"example-robot-data/robots/bluevolta_description/urdf/bluevolta_bravo7_gripper.urdf"},
    {"example-robot-data/robots/bluevolta_description/urdf/bluevolta_bravo7_no_ee.urdf"},
    {"example-robot-data/robots/bolt_description/robots/bolt.urdf", 2e-3f, true, 0.0901f},
    {"example-robot-data/robots/borinot_description/urdf/borinot_flying_arm_2.urdf"},
    {"example-robot-data/robots/double_pendulum_description/urdf/double_pendulum.urdf"},
    {"example-robot-data/robots/double_pendulum_description/urdf/double_pendulum_continuous.urdf"},
    {"example-robot-data/robots/double_pendulum_description/urdf/double_pendulum_simple.urdf"},
    // One of its joints names a child link the file does not have.
    {"example-robot-data/robots/falcon_description/urdf/falcon.urdf", 2e-3f, false, kNoBase,
     "names a link that does not exist. In '"},
    {"example-robot-data/robots/falcon_description/urdf/falcon_bravo7_gripper.urdf"},
    {"example-robot-data/robots/falcon_description/urdf/falcon_bravo7_no_ee.urdf"},
    {"example-robot-data/robots/finger_edu_description/robots/finger_edu.urdf"},
    // MuJoCo's Go1, A1 and Go2 bounce off the ground at its 0.002 s step and tip over onto their
    // backs (base 0.057 m), its iCub onto its front: no base to compare with.
    {"example-robot-data/robots/go1_description/urdf/go1.urdf", 2e-3f, true},
    {"example-robot-data/robots/hector_description/robots/quadrotor_base.urdf"},
    {"example-robot-data/robots/hextilt_description/urdf/hextilt_flying_arm_5.urdf"},
    {"example-robot-data/robots/icub_description/robots/icub.urdf", 2e-3f, true},
    {"example-robot-data/robots/iris_description/robots/iris.urdf"},
    {"example-robot-data/robots/iris_description/robots/iris_simple.urdf"},
    {"example-robot-data/robots/kinova_description/robots/kinova.urdf"},
    {"example-robot-data/robots/panda_description/urdf/panda.urdf"},
    {"example-robot-data/robots/panda_description/urdf/panda_collision.urdf"},
    {"example-robot-data/robots/quadruped_description/urdf/quadruped.urdf", 2e-3f, true, 0.3422f},
    // At its lower limits links of its right hand touch without standing in each other: their
    // contact (not the limit) turns RThumb2 2.9e-4 rad; with its links' contact off it stays within
    // 1e-4.
    {"example-robot-data/robots/romeo_description/urdf/romeo.urdf", 2e-3f, true, 0.8776f, nullptr, 4e-4f},
    {"example-robot-data/robots/romeo_description/urdf/romeo_small.urdf", 2e-3f, true, 0.8775f},
    {"example-robot-data/robots/simple_humanoid_description/urdf/simple_humanoid.urdf", 2e-3f, true, 0.4999f},
    {"example-robot-data/robots/solo_description/robots/solo.urdf", 2e-3f, true, 0.3341f},
    {"example-robot-data/robots/talos_data/robots/talos_full_v2.urdf", 2e-3f, true, 1.0814f},
    {"example-robot-data/robots/talos_data/robots/talos_full_v2_box.urdf", 2e-3f, true, 1.0853f},
    {"example-robot-data/robots/talos_data/robots/talos_left_arm.urdf"},
    {"example-robot-data/robots/talos_data/robots/talos_reduced.urdf", 2e-3f, true, 1.0828f},
    {"example-robot-data/robots/talos_data/robots/talos_reduced_box.urdf", 2e-3f, true, 1.0854f},
    {"example-robot-data/robots/talos_data/robots/talos_reduced_corrected.urdf", 2e-3f, true, 1.0828f},
    {"example-robot-data/robots/tiago_description/robots/tiago.urdf"},
    {"example-robot-data/robots/tiago_description/robots/tiago_dual.urdf", kTiagoSuspension},
    {"example-robot-data/robots/ur_description/urdf/ur10_joint_limited_robot.urdf", kUr10Shoulder},
    // Its robot element has no name, which URDF requires.
    {"example-robot-data/robots/ur_description/urdf/ur3.urdf", 2e-3f, false, kNoBase, "robot has no name. In '"},
    {"example-robot-data/robots/ur_description/urdf/ur3_gripper.urdf"},
    {"example-robot-data/robots/ur_description/urdf/ur3_joint_limited_robot.urdf"},
    {"example-robot-data/robots/ur_description/urdf/ur3_robot.urdf"},
    {"example-robot-data/robots/ur_description/urdf/ur5_gripper.urdf", kUr5Shoulder},
    {"example-robot-data/robots/ur_description/urdf/ur5_joint_limited_robot.urdf", kUr5Shoulder},
    {"example-robot-data/robots/ur_description/urdf/ur5_robot.urdf", kUr5Shoulder},
    {"example-robot-data/robots/z1_description/urdf/z1.urdf"},
    {"unitree_ros/robots/a1_description/urdf/a1.urdf", 2e-3f, true},
    {"unitree_ros/robots/b2_description/urdf/b2_description.urdf", 2e-3f, true, 0.6913f},
    {"unitree_ros/robots/dexterous_hand_description/dex3_1/dex3_1_l.urdf"},
    {"unitree_ros/robots/dexterous_hand_description/dex5_1/Dex5-URDF-L/Dex5-URDF-L.urdf"},
    {"unitree_ros/robots/g1_description/g1_23dof.urdf", 2e-3f, true, 0.7957f},
    {"unitree_ros/robots/g1_description/g1_29dof.urdf", 2e-3f, true, 0.7889f},
    {"unitree_ros/robots/g1_description/g1_29dof_with_hand.urdf", 2e-3f, true, 0.7897f},
    {"unitree_ros/robots/g1_description/inspire_hand/DFQ_left_hand.urdf"},
    {"unitree_ros/robots/go1_description/urdf/go1.urdf", 2e-3f, true},
    {"unitree_ros/robots/go2_description/urdf/go2_description.urdf", 2e-3f, true},
    {"unitree_ros/robots/h1_description/urdf/h1.urdf", 2e-3f, true, 1.0343f},
    {"unitree_ros/robots/z1_description/xacro/z1.urdf"},
};

// Hands out one shape a file, scale and placement, so that the file's three robots (limp, held,
// dropped) share their links' colliders and each grid is built once.
class SharedShapeLoader : public FileBotLoader {
public:
    tarvo::ShapeHandle LoadShape(const std::filesystem::path& path, const tarvo::NdArray<float, 3>& scale,
                                 const tarvo::TransformRT& transform, tarvo::Context* context,
                                 tarvo::Error& error) override {
        std::string key = path.string();
        for (const float v : {scale[0], scale[1], scale[2], transform.rotation.x, transform.rotation.y,
                              transform.rotation.z, transform.rotation.w, transform.translation[0],
                              transform.translation[1], transform.translation[2]}) {
            key += " " + std::to_string(v);
        }
        const auto found = _shapes.find(key);
        if (found != _shapes.end()) {
            return found->second;
        }
        const tarvo::ShapeHandle shape = FileBotLoader::LoadShape(path, scale, transform, context, error);
        if (error.IsOK()) {
            _shapes.emplace(key, shape);
        }
        return shape;
    }

private:
    std::map<std::string, tarvo::ShapeHandle> _shapes;
};

// The lowest point of the robot's colliders (their surface meshes where the links stand).
// The lowest and the highest point of the robot's colliders' surfaces.
std::pair<float, float> ColliderHeights(tarvo::Scene& scene, tarvo::Actor& robot) {
    tarvo::Error error;
    float lowest = std::numeric_limits<float>::infinity();
    float highest = -std::numeric_limits<float>::infinity();
    for (const tarvo::ActorHandle handle : robot.GetNestedLinkActors(error)) {
        tarvo::Actor* link = scene.GetActor(handle);
        if (link == nullptr || link->GetColliderType() == tarvo::ColliderType::None) {
            continue;
        }
        const tarvo::MeshDataView mesh = link->GetSurfaceMesh();
        const tarvo::TransformRT at = link->GetRootTransform();
        for (size_t k = 0; k + 2 < mesh.coordinates.size(); k += 3) {
            const float z = at.TransformPoint(tarvo::NdArray<float, 3>{mesh.coordinates[k], mesh.coordinates[k + 1],
                                                                      mesh.coordinates[k + 2]})[2];
            lowest = std::min(lowest, z);
            highest = std::max(highest, z);
        }
    }
    return {lowest, highest};
}

float LowestColliderPoint(tarvo::Scene& scene, tarvo::Actor& robot) {
    return ColliderHeights(scene, robot).first;
}

// How one run of kSteps went.
struct RobotRun {
    int diverged = 0;
    bool finite = true;
    // Held: the largest distance of a joint from its target at the end, and the joint.
    float worst = 0.0f;
    std::string worstJoint;
    // Dropped: the base's height at the end, and the lowest collider point over the last second.
    float base = 0.0f;
    float lowest = std::numeric_limits<float>::infinity();
    // Over the run: the largest distance of a joint from where it started and past its limits,
    // and the joints.
    float moved = 0.0f;
    std::string movedJoint;
    float pastLimit = 0.0f;
    std::string pastLimitJoint;
};

// How a robot is stepped: left limp or held at the pose it is built in, on the ground on a free
// base or on its fixed base, with gravity or without.
struct RunSettings {
    bool held = false;
    bool dropped = false;
    bool gravity = true;
    int steps = kSteps;
};

class RealRobotCollections : public ::testing::TestWithParam<RobotFile> {
protected:
    void SetUp() override {
        _folder = ORDWIN_REAL_ROBOT_COLLECTIONS;
        if (_folder.empty() || !fs::is_directory(_folder / "example-robot-data") ||
            !fs::is_directory(_folder / "unitree_ros")) {
            GTEST_SKIP() << "the real robot collections are not at '" << _folder.string()
                         << "' (configure with -DORDWIN_REAL_ROBOT_COLLECTIONS=<folder>)";
        }
        // Warnings about missing visual meshes and thin parts are each file's own; the test reads
        // none of them.
        tarvo::log_impl::SetLogFn([](tarvo::LogChannel, const char*, const char*, int) {});
    }
    void TearDown() override {
        tarvo::log_impl::SetLogFn({});
        DestroyRoboticsContext(_bots);
        if (_context != nullptr) {
            tarvo::DestroyContext(_context);
        }
    }

    // The robot of `prefab` in a new scene of the file's context, with a ground plane when dropped,
    // left limp or held at its default pose, stepped as the settings say.
    RobotRun Step(const BotPrefab& prefab, const RunSettings& settings) {
        const bool held = settings.held;
        const bool dropped = settings.dropped;
        RobotRun run;
        tarvo::Scene* scene = _context->CreateScene(dropped ? "dropped" : held ? "held" : "limp");
        scene->SetGravity({0.0f, 0.0f, settings.gravity ? -9.81f : 0.0f});
        tarvo::Error error;
        BotPrefab placed = prefab;
        if (dropped) {
            placed.joints[0].type = tarvo::ArticulatedJointType::Free;
            tarvo::RigidActorParams ground;
            ground.name = "ground";
            ground.isStatic = true;
            ground.shape = _context->CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, error);
            scene->CreateRigidActor(ground, error);
            // Built once where the file puts it, to find its lowest collider point.
            std::unique_ptr<Bot> probe = _bots->CreateBot(*scene, placed, _loader, error);
            if (probe != nullptr) {
                placed.worldFromRoot.translation[2] += 0.05f - LowestColliderPoint(*scene, *probe->GetArticulatedActor());
                _bots->DestroyBot(*scene, probe);
            }
        }
        std::unique_ptr<Bot> bot = error.IsOK() ? _bots->CreateBot(*scene, placed, _loader, error) : nullptr;
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        if (bot == nullptr || !error.IsOK()) {
            run.finite = false;
            _context->DestroyScene(scene);
            return run;
        }
        const BotPrefab& built = bot->GetBotPrefab();
        ControllerHandle handle;
        ControllerTarvoArticulatedPose* controller = nullptr;
        if (held) {
            handle = _bots->CreateController(kTarvoArticulatedPoseControllerType, built, bot->GetArticulatedActor(),
                                             "hold", error);
            controller = _bots->GetController<ControllerTarvoArticulatedPose>(handle);
            if (controller != nullptr) {
                controller->SetParams(HoldingGains(built, true), error);
                controller->Initialize(true, error);
            }
            EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        }
        tarvo::Actor* actor = bot->GetArticulatedActor();
        ControllerTarvoArticulatedPoseTarget target;
        target.jointPositions = built.defaultPose;
        std::vector<float> pose(static_cast<size_t>(actor->GetNumDofs()));
        std::vector<tarvo::TransformRT> links(built.links.size());
        // A free root's own six values come first.
        const size_t offset = pose.size() - built.dofJointIndices.size();
        const auto jointName = [&](size_t dof) {
            return std::string(built.joints[static_cast<size_t>(built.dofJointIndices[dof])].name.c_str());
        };
        for (int step = 0; step < settings.steps && error.IsOK(); ++step) {
            if (controller != nullptr) {
                controller->ComputeOutput({}, target, error);
            }
            scene->Step(kStep);
            run.diverged +=
                scene->GetSolverStats().worstConvergenceStatus == int32_t(tarvo::ConvergenceStatus::Diverged) ? 1 : 0;
            actor->GetArticulatedPose({pose.data(), pose.size()}, error);
            run.finite = run.finite && std::all_of(pose.begin(), pose.end(), [](float q) { return std::isfinite(q); });
            if (dropped && step >= settings.steps / 2) {
                run.lowest = std::min(run.lowest, LowestColliderPoint(*scene, *actor));
            }
            for (size_t dof = 0; dof < built.dofJointIndices.size() && offset + dof < pose.size(); ++dof) {
                const float q = pose[offset + dof];
                const float moved = std::fabs(q - built.defaultPose[dof]);
                const BotDofRange range = GetBotDofRange(built, dof);
                const float past = std::max(q - range.upper, range.lower - q);
                if (moved > run.moved) {
                    run.moved = moved;
                    run.movedJoint = jointName(dof);
                }
                if (past > run.pastLimit) {
                    run.pastLimit = past;
                    run.pastLimitJoint = jointName(dof);
                }
            }
        }
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        for (size_t dof = 0; dof < built.dofJointIndices.size(); ++dof) {
            const float off = std::fabs(pose[offset + dof] - target.jointPositions[dof]);
            if (off > run.worst) {
                run.worst = off;
                run.worstJoint = jointName(dof);
            }
        }
        actor->GetLinkTransforms(links, error);
        run.base = links.empty() ? 0.0f : links[0].translation[2];
        if (controller != nullptr) {
            _bots->DestroyController(handle);
        }
        _bots->DestroyBot(*scene, bot);
        _context->DestroyScene(scene);
        return run;
    }

    fs::path _folder;
    tarvo::Context* _context = tarvo::CreateContext(0);
    std::unique_ptr<RoboticsContext> _bots = CreateRoboticsContext();
    SharedShapeLoader _loader;
};

// The file builds (or is refused, naming the file); limp from its default pose for 2 s it ends at
// most 5 steps Diverged with every value finite; held there it ends every joint within its bound;
// a legged robot dropped 5 cm on a free base stands: at most 5 steps Diverged, no collider point
// more than 1 cm in the ground over its last second, and its base within 5 cm of MuJoCo's.
TEST_P(RealRobotCollections, BuildsStepsLimpHeldAndDropped) {
    const RobotFile& c = GetParam();
    const fs::path file = _folder / c.file;
    tarvo::Error error;
    UrdfMeshReferences references;
    const BotPrefab prefab = LoadBotPrefabFromUrdfFile(file.string(), references, error);
    if (c.refusal != nullptr) {
        ASSERT_FALSE(error.IsOK()) << "the file is not refused";
        const std::string message = error.GetMessage();
        EXPECT_NE(message.find(c.refusal), std::string::npos) << message;
        EXPECT_NE(message.find(file.string()), std::string::npos) << message;
        return;
    }
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();

    const RobotRun limp = Step(prefab, {});
    EXPECT_LE(limp.diverged, kDivergedAtMost) << "limp";
    EXPECT_TRUE(limp.finite) << "limp";

    const RobotRun held = Step(prefab, {true});
    EXPECT_LE(held.diverged, kDivergedAtMost) << "held";
    EXPECT_TRUE(held.finite) << "held";
    EXPECT_LE(held.worst, c.heldWithin) << "held, at " << held.worstJoint;

    if (c.legged) {
        const RobotRun dropped = Step(prefab, {true, true});
        EXPECT_LE(dropped.diverged, kDivergedAtMost) << "dropped";
        EXPECT_TRUE(dropped.finite) << "dropped";
        EXPECT_GE(dropped.lowest, -0.01f) << "a collider lies more than 1 cm in the ground";
        EXPECT_LT(dropped.lowest, 0.01f) << "the robot stands off the ground";
        if (!std::isnan(c.mujocoBase)) {
            EXPECT_NEAR(dropped.base, c.mujocoBase, 0.05f) << "the base against MuJoCo's";
        }
    }
}

// Built with every joint at its lower limit, then at its upper, the robot keeps the file's limits:
// limp with gravity off for 1 s every joint stays within 1e-4 rad (m) of where it started, and held
// there under the documented gains with gravity on none goes more than 0.01 past its limit. A
// joint built at its limit used to stand inside the limit's band, whose penalty threw it into its
// range (a gripper finger 0.015 rad in 1 s), and a light joint's limit softened to a few N m/rad
// gave way under its own links' weight.
TEST_P(RealRobotCollections, EachJointBuiltAtALimitStaysThere) {
    const RobotFile& c = GetParam();
    if (c.refusal != nullptr) {
        GTEST_SKIP() << "the file is refused";
    }
    tarvo::Error error;
    UrdfMeshReferences references;
    const BotPrefab prefab = LoadBotPrefabFromUrdfFile((_folder / c.file).string(), references, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    constexpr float kNoBoundFrom = 1e3f;
    constexpr int kLimpSteps = 100;
    constexpr int kHeldSteps = 50;
    for (const bool upper : {false, true}) {
        SCOPED_TRACE(upper ? "at the upper limits" : "at the lower limits");
        BotPrefab atLimits = prefab;
        for (size_t dof = 0; dof < atLimits.dofJointIndices.size() && dof < atLimits.defaultPose.size(); ++dof) {
            const BotDofRange range = GetBotDofRange(atLimits, dof);
            const float limit = upper ? range.upper : range.lower;
            // A bound of 1e16 (the iris's rotors) is a file's way of writing none; a joint built
            // there is past the pose controller's target limit, which refuses it with an error.
            if (std::fabs(limit) <= kNoBoundFrom) {
                atLimits.defaultPose[dof] = limit;
            }
        }
        const RobotRun limp = Step(atLimits, {false, false, false, kLimpSteps});
        EXPECT_TRUE(limp.finite) << "limp";
        EXPECT_LE(limp.moved, c.limpAtLimitsWithin) << "limp, at " << limp.movedJoint;
        const RobotRun held = Step(atLimits, {true, false, true, kHeldSteps});
        EXPECT_TRUE(held.finite) << "held";
        EXPECT_LE(held.pastLimit, 0.01f) << "held, at " << held.pastLimitJoint;
    }
}

// A hand built with its joints at their limits, or 0.01 rad (m) inside them, and pressed onto them
// by their files' efforts (a grasp's squeeze at most), gravity off: none goes more than 0.01 past
// its limit. Their limits, softened to swing the grams they carry at 1 kHz, had a few N m/rad; they
// now hold the effort within kUrdfLimitEffortDepth. Pressed from inside, a light finger's first
// Newton step, which met no range there, carried it far past (the Dex5 0.33 - 0.44 rad, the
// inspire hand's thumb 2.9 rad) before it settled.
TEST_F(RealRobotCollections, AHandsJointsPressedOntoTheirLimitsWithTheirEffortsHoldThere) {
    const char* const hands[] = {
        "example-robot-data/robots/allegro_hand_description/urdf/allegro_left_hand.urdf",
        "unitree_ros/robots/dexterous_hand_description/dex3_1/dex3_1_l.urdf",
        "unitree_ros/robots/dexterous_hand_description/dex5_1/Dex5-URDF-L/Dex5-URDF-L.urdf",
        "unitree_ros/robots/g1_description/inspire_hand/DFQ_left_hand.urdf",
    };
    constexpr int kPressedSteps = 50;
    constexpr float kPressedFrom = 0.01f;
    for (const char* hand : hands) {
        SCOPED_TRACE(hand);
        tarvo::Error error;
        UrdfMeshReferences references;
        const BotPrefab prefab = LoadBotPrefabFromUrdfFile((_folder / hand).string(), references, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        for (const auto& [upper, inside] : {std::pair(false, 0.0f), std::pair(true, 0.0f),
                                            std::pair(false, kPressedFrom), std::pair(true, kPressedFrom)}) {
            SCOPED_TRACE(upper ? "onto the upper limits" : "onto the lower limits");
            SCOPED_TRACE(inside > 0.0f ? "from 0.01 inside" : "from the limits");
            BotPrefab atLimits = prefab;
            std::vector<int> dofs;
            std::vector<float> efforts;
            for (size_t dof = 0; dof < atLimits.dofJointIndices.size(); ++dof) {
                const BotDofRange range = GetBotDofRange(atLimits, dof);
                const BotJointPrefab& joint = atLimits.joints[static_cast<size_t>(atLimits.dofJointIndices[dof])];
                if (!std::isfinite(range.lower) || !std::isfinite(range.upper) || !(joint.effortLimit > 0.0f)) {
                    continue;
                }
                atLimits.defaultPose[dof] = upper ? range.upper - inside : range.lower + inside;
                dofs.push_back(static_cast<int>(dof));
                efforts.push_back(upper ? joint.effortLimit : -joint.effortLimit);
            }
            ASSERT_FALSE(dofs.empty());
            tarvo::Scene* scene = _context->CreateScene("pressed");
            scene->SetGravity({0.0f, 0.0f, 0.0f});
            std::unique_ptr<Bot> bot = _bots->CreateBot(*scene, atLimits, _loader, error);
            ASSERT_TRUE(error.IsOK()) << error.GetMessage();
            tarvo::Actor* actor = bot->GetArticulatedActor();
            actor->SetExternalForcesOnDofs({dofs.data(), dofs.size()}, {efforts.data(), efforts.size()}, error);
            std::vector<float> pose(static_cast<size_t>(actor->GetNumDofs()));
            float worst = 0.0f;
            std::string worstJoint;
            for (int step = 0; step < kPressedSteps && error.IsOK(); ++step) {
                scene->Step(kStep);
                actor->GetArticulatedPose({pose.data(), pose.size()}, error);
                for (const int dof : dofs) {
                    const size_t at = static_cast<size_t>(dof);
                    const BotDofRange range = GetBotDofRange(atLimits, at);
                    const float past = std::max(pose[at] - range.upper, range.lower - pose[at]);
                    if (!(past <= worst)) {
                        worst = past;
                        worstJoint = atLimits.joints[static_cast<size_t>(atLimits.dofJointIndices[at])].name;
                    }
                }
            }
            EXPECT_TRUE(error.IsOK()) << error.GetMessage();
            EXPECT_LE(worst, 0.01f) << "at " << worstJoint;
            _bots->DestroyBot(*scene, bot);
            _context->DestroyScene(scene);
        }
    }
}

// How one robot dropped onto a copy of itself went.
struct TwoRobotsRun {
    int diverged = 0;
    int converged = 0;
    int steps = 0;
    // The upper robot's contact forces upward over the last kCarriedSteps, in its weights.
    double carried = 0.0;
    // Both robots' lowest collider point over the last half of the run.
    float lowest = std::numeric_limits<float>::infinity();
};

struct TwoRobotsCase {
    const char* name;
    float height; // of the upper robot's lowest point over the lower's
    float aside;  // along y
    double step;
    int steps;
    // Whether the lower robot stands under the controller (limp otherwise, lying where it falls).
    bool lowerHeld = true;
    // Whether `height` is over the lower robot's highest point rather than its lowest: a tall
    // robot dropped from over its copy's feet would start with its legs inside the copy's body.
    bool overItsTop = false;
};

constexpr int kCarriedSteps = 50;

// Steps a robot file's two copies on free bases, the lower one 5 mm over the ground, the upper
// one limp `c.height` over it.
class TwoRobots {
public:
    TwoRobots(tarvo::Context* context, RoboticsContext& bots, SharedShapeLoader& loader)
        : _context(context), _bots(bots), _loader(loader) {}

    TwoRobotsRun Run(const BotPrefab& prefab, const TwoRobotsCase& c) {
        TwoRobotsRun run;
        tarvo::Error error;
        tarvo::Scene* scene = _context->CreateScene("two");
        scene->SetGravity({0.0f, 0.0f, -9.81f});
        tarvo::RigidActorParams ground;
        ground.isStatic = true;
        ground.shape = _context->CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, error);
        scene->CreateRigidActor(ground, error);
        std::unique_ptr<Bot> probe = _bots.CreateBot(*scene, prefab, _loader, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        if (probe == nullptr) {
            _context->DestroyScene(scene);
            return run;
        }
        const auto [lowest, highest] = ColliderHeights(*scene, *probe->GetArticulatedActor());
        _bots.DestroyBot(*scene, probe);
        BotPrefab lower = prefab;
        BotPrefab upper = prefab;
        lower.name = "lower";
        upper.name = "upper";
        lower.worldFromRoot.translation[2] += 0.005f - lowest;
        upper.worldFromRoot.translation[2] += 0.005f - lowest + c.height + (c.overItsTop ? highest - lowest : 0.0f);
        upper.worldFromRoot.translation[1] += c.aside;
        std::unique_ptr<Bot> below = _bots.CreateBot(*scene, lower, _loader, error);
        std::unique_ptr<Bot> above = _bots.CreateBot(*scene, upper, _loader, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        ControllerHandle handle;
        ControllerTarvoArticulatedPose* controller = nullptr;
        if (c.lowerHeld && below != nullptr) {
            handle = _bots.CreateController(kTarvoArticulatedPoseControllerType, below->GetBotPrefab(),
                                            below->GetArticulatedActor(), "hold", error);
            controller = _bots.GetController<ControllerTarvoArticulatedPose>(handle);
            EXPECT_NE(controller, nullptr);
            if (controller != nullptr) {
                controller->SetParams(HoldingGains(below->GetBotPrefab(), true), error);
                controller->Initialize(true, error);
            }
        }
        ControllerTarvoArticulatedPoseTarget target;
        target.jointPositions = prefab.defaultPose;
        std::vector<tarvo::Actor*> upperLinks;
        if (above != nullptr) {
            for (const tarvo::ActorHandle link : above->GetArticulatedActor()->GetNestedLinkActors(error)) {
                tarvo::Actor* actor = scene->GetActor(link);
                if (actor->GetColliderType() != tarvo::ColliderType::None) {
                    actor->RegisterQuery(tarvo::QueryType::TotalContactForce, error);
                    upperLinks.push_back(actor);
                }
            }
        }
        const float weight = above != nullptr ? 9.81f * above->GetArticulatedActor()->GetMass(error) : 0.0f;
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        for (int step = 0; step < c.steps && error.IsOK() && above != nullptr && below != nullptr; ++step) {
            if (controller != nullptr) {
                controller->ComputeOutput({}, target, error);
            }
            scene->Step(c.step);
            ++run.steps;
            const int32_t status = scene->GetSolverStats().worstConvergenceStatus;
            run.diverged += status == int32_t(tarvo::ConvergenceStatus::Diverged) ? 1 : 0;
            run.converged += status == int32_t(tarvo::ConvergenceStatus::Converged) ? 1 : 0;
            if (step >= c.steps - kCarriedSteps) {
                for (tarvo::Actor* link : upperLinks) {
                    run.carried += link->GetContactForceWorld(error)[2] / (weight * kCarriedSteps);
                }
            }
            if (step >= c.steps / 2) {
                run.lowest = std::min({run.lowest, LowestColliderPoint(*scene, *below->GetArticulatedActor()),
                                       LowestColliderPoint(*scene, *above->GetArticulatedActor())});
            }
        }
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        if (controller != nullptr) {
            _bots.DestroyController(handle);
        }
        if (above != nullptr) {
            _bots.DestroyBot(*scene, above);
        }
        if (below != nullptr) {
            _bots.DestroyBot(*scene, below);
        }
        _context->DestroyScene(scene);
        return run;
    }

private:
    tarvo::Context* _context;
    RoboticsContext& _bots;
    SharedShapeLoader& _loader;
};

BotPrefab OnAFreeRoot(const fs::path& file) {
    tarvo::Error error;
    UrdfMeshReferences references;
    BotPrefab prefab = LoadBotPrefabFromUrdfFile(file.string(), references, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    if (!prefab.joints.empty()) {
        prefab.joints[0].type = tarvo::ArticulatedJointType::Free;
    }
    return prefab;
}

// Two Go2 on free bases, the lower standing on the ground under the controller, the upper limp,
// dropped from above it or beside it: their links meet as any two bodies do. At most 5 steps
// Diverged, and over the last half second the upper robot's weight is carried by what it touches
// (the lower robot or the ground): it is never left standing still in the air. It was: from 0.5 s
// on it kept its start at 0.55 m, 272 of 300 steps Diverged, since every stage of the two robots
// that stopped at the cap with one of them out of balance was taken as failed.
TEST_F(RealRobotCollections, TwoGo2DroppedOntoEachOtherComeToRestOnEachOtherOrBeside) {
    const TwoRobotsCase cases[] = {
        {"0.5 m above", 0.5f, 0.0f, 0.01, 300},          {"1 m above", 1.0f, 0.0f, 0.01, 300},
        {"0.5 m above at 5 ms", 0.5f, 0.0f, 0.005, 600}, {"side by side, the legs meeting", 0.0f, 0.3f, 0.01, 300},
        {"0.6 m aside", 0.5f, 0.6f, 0.01, 300},
    };
    const BotPrefab go2 = OnAFreeRoot(_folder / "unitree_ros/robots/go2_description/urdf/go2_description.urdf");
    TwoRobots two(_context, *_bots, _loader);
    for (const TwoRobotsCase& c : cases) {
        SCOPED_TRACE(c.name);
        const TwoRobotsRun run = two.Run(go2, c);
        std::printf("Go2 %s: %d Diverged, %d Converged of %d, weight carried %.2f, lowest point %.4f m\n", c.name,
                    run.diverged, run.converged, run.steps, run.carried, run.lowest);
        EXPECT_LE(run.diverged, kDivergedAtMost);
        EXPECT_NEAR(run.carried, 1.0, 0.2) << "the upper robot's weight carried";
    }
}

// A humanoid dropped limp from 0.5 m over the head of a limp copy standing on the ground: at most 5 steps
// Diverged, the upper copy at rest on the lower or on the ground (its weight carried), no collider
// point more than 1 cm in the ground. One CTest case a file, as the table's: the G1's takes about
// 15 s on one core, the H1's 0.5 s. Dropped from over its copy's feet, a humanoid started with its
// legs inside the copy's body and was caught there, sliding off late or not.
class RealRobotPairs : public RealRobotCollections {};

TEST_P(RealRobotPairs, DroppedLimpOntoALimpCopyComeToRest) {
    const RobotFile& c = GetParam();
    const BotPrefab prefab = OnAFreeRoot(_folder / c.file);
    TwoRobots two(_context, *_bots, _loader);
    const TwoRobotsRun run = two.Run(prefab, {"0.5 m above its head, both limp", 0.5f, 0.0f, 0.01, 300, false, true});
    std::printf("%s: %d Diverged, %d Converged of %d, weight carried %.2f, lowest point %.4f m\n", c.file, run.diverged,
                run.converged, run.steps, run.carried, run.lowest);
    EXPECT_LE(run.diverged, kDivergedAtMost);
    EXPECT_NEAR(run.carried, 1.0, 0.2) << "the upper robot's weight carried";
    EXPECT_GE(run.lowest, -0.01f) << "a collider lies more than 1 cm in the ground";
}

std::string CaseName(const ::testing::TestParamInfo<RobotFile>& info) {
    // The collection's and the robot's folders and the file's stem, as a test name may hold them.
    const fs::path path(info.param.file);
    std::string name = (*path.begin()).string() + "_" + path.stem().string();
    for (char& ch : name) {
        ch = std::isalnum(static_cast<unsigned char>(ch)) != 0 ? ch : '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(EveryFile, RealRobotCollections, ::testing::ValuesIn(kFiles), CaseName);

const RobotFile kHumanoids[] = {
    {"unitree_ros/robots/h1_description/urdf/h1.urdf"},
    {"unitree_ros/robots/g1_description/g1_29dof.urdf"},
};

INSTANTIATE_TEST_SUITE_P(Humanoids, RealRobotPairs, ::testing::ValuesIn(kHumanoids), CaseName);

} // namespace
} // namespace ordwin::robotics
