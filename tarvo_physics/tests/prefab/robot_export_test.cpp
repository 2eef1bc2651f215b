/*
 * Builds robots in a live scene, exports them, and checks both the written records and the robots
 * rebuilt from them. An export named X under a parent folder is read back from X/X.tarvo_scene,
 * with model files in X/generated_assets. Record checks use the fixture's Load, while rebuilding
 * goes through LoadFromFile and then AddToScene into a second scene. Refused exports and loads are
 * matched by their exact message, followed by a check that no file, folder or actor was left
 * behind. Tests that go through several cases create and destroy a scene per case, so names and
 * actors of one case cannot affect the next.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_constraint.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_prefab.h"
#include "tarvo_physics/tarvo_scene.h"

#include "prefab/robot_prefab_fixtures.h"
#include "testing/articulated_arm_params.h"
#include "testing/prefab_fixtures.h"

// A robot exported with its links, joints, limits and cycle joints and loaded back as the same
// robot; the names robots and their links take in a file, and the link handles exports refuse.

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using prefab::AddToScene;
using prefab::AddToSceneResult;
using prefab::PrefabParams;
using prefab::ScenePrefab;
using testing::ExpectNear;
using testing::RobotPrefabTest;

// In a joint limit, an infinite component leaves that direction unlimited.
constexpr float kInf = std::numeric_limits<float>::infinity();
// Both scenes of a comparison must advance by the same step, or their poses would drift apart for
// reasons unrelated to the export.
constexpr double kStep = 0.002;

// The workload arm with limits (two with their own limit stiffness, one with only partly finite
// vectors), joint friction, extra inertia on two joints and a cycle joint from link 2 to link 4.
ArticulatedActorParams LimitedArm() {
    // Starts from the shared seven-joint arm, so whatever is not set below keeps that arm's
    // values. The round-trip test repeats many of these numbers as literals, and the two have to
    // change together.
    ArticulatedActorParams arm = testing::SevenJointArm();
    arm.name = "robot";
    // Only z is limited on joint 0, to the range -1.5 to 1.5. The infinite x and y must survive
    // the file as infinities, next to a finite number in the same vector.
    arm.joints[0].minLimit = NdArray<float, 3>{-kInf, -kInf, -1.5f};
    arm.joints[0].maxLimit = NdArray<float, 3>{kInf, kInf, 1.5f};
    arm.joints[0].limitStiffness = 250.0f;
    arm.joints[0].limitDamping = 2.0f;
    // Joint 1 is finite in every component, but only y has room to move, from -0.2 to 0.2.
    arm.joints[1].minLimit = NdArray<float, 3>{0.0f, -0.2f, 0.0f};
    arm.joints[1].maxLimit = NdArray<float, 3>{0.0f, 0.2f, 0.0f};
    arm.joints[1].limitStiffness = 400.0f;
    // Joint 3 sets its upper side alone, so the two sides of a limit can be seen to be written
    // independently: the record has a maxLimit and no minLimit.
    arm.joints[3].maxLimit = NdArray<float, 3>{kInf, 0.1f, kInf};
    arm.joints[2].friction.viscous = 0.05f;
    arm.joints[4].friction.coulomb = 0.1f;
    arm.joints[4].friction.stribeckVel = 0.2f;
    // Joints 1 and 6 get extra inertia and joint 0 does not, which lets the test check both the
    // written value and the absent key.
    arm.joints[1].inertia = 0.01f;
    arm.joints[6].inertia = 0.02f;
    ArticulatedCycleJointParams cycle;
    // The parent comes before the child in link order, and neither is the other's direct neighbour
    // in the seven-link chain.
    cycle.parentLink = 2;
    cycle.childLink = 4;
    cycle.jointFromChildLink.translation = {-0.1f, 0.0f, 0.0f};
    cycle.stiffness = 20000.0f;
    arm.cycles.push_back(cycle);
    return arm;
}

// ---- a robot written and read back

TEST_F(RobotPrefabTest, AnExportedRobotLoadsBackAsTheSameRobotAndReExportsTheSameRecords) {
    Error error;
    // Gravity is set before the export because it is stored with the scene. The copy's gravity is
    // compared with it later, and the final fall needs it to move the arm.
    _scene->SetGravity({0.0f, 0.0f, -9.81f});
    Actor* original = Robot(_scene, LimitedArm());
    ASSERT_NE(original, nullptr);
    prefab::ExportScene(_scene, "arm", _dir.path().string(), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();

    const fs::path file = _dir.path() / "arm" / "arm.tarvo_scene";
    // The document is first examined as plain records; no second robot exists until AddToScene
    // below.
    const ScenePrefab written = Load(file);
    ASSERT_EQ(written.actors.articulated.size(), 1u);
    const prefab::ArticulatedActorPrefab& record = written.actors.articulated[0];
    EXPECT_EQ(record.name, "robot");
    ASSERT_EQ(record.links.size(), 7u);
    ASSERT_EQ(record.joints.size(), 7u);
    ASSERT_EQ(record.cycles.size(), 1u);
    // The links share one rod shape: one file, named after the first link written.
    for (const prefab::ArticulatedLinkPrefab& link : record.links) {
        // All seven links must name the same file. A file per link would fail both here and in the
        // directory count that follows.
        EXPECT_EQ(link.shape, "./generated_assets/robot_link_0.tarvo.h5");
    }
    // Counts the directory entries: a distance of 1 means that a single model file was written for
    // the whole robot.
    EXPECT_EQ(std::distance(fs::directory_iterator(_dir.path() / "arm" / "generated_assets"), fs::directory_iterator()),
              1);
    // Infinite components are written and read back exactly; an all-infinite side is left out.
    ASSERT_TRUE(record.joints[0].minLimit.has_value());
    EXPECT_EQ(*record.joints[0].minLimit, (NdArray<float, 3>{-kInf, -kInf, -1.5f}));
    // Joint 3's lower side was never set by LimitedArm, so it has no value here, while its upper
    // side keeps the finite 0.1 between two infinities.
    EXPECT_FALSE(record.joints[3].minLimit.has_value());
    EXPECT_EQ(*record.joints[3].maxLimit, (NdArray<float, 3>{kInf, 0.1f, kInf}));
    // Joint 5 has no limits, so neither side may have a value.
    EXPECT_FALSE(record.joints[5].minLimit || record.joints[5].maxLimit);
    EXPECT_EQ(record.joints[0].limitStiffness, 250.0f);
    EXPECT_EQ(record.joints[0].limitDamping, 2.0f);
    EXPECT_EQ(record.joints[1].limitStiffness, 400.0f);
    // With no limit constraint to read from, the record keeps the default stiffness of 100, unlike
    // the 250 and 400 of joints 0 and 1.
    EXPECT_EQ(record.joints[5].limitStiffness, 100.0f) << "no limit constraint";
    EXPECT_EQ(record.joints[4].friction.coulomb, 0.1f);
    EXPECT_EQ(*record.joints[6].inertia, 0.02f);
    EXPECT_FALSE(record.joints[0].inertia.has_value()) << "an inertia of 0 has no key";
    EXPECT_EQ(record.cycles[0].parentLink, 2);
    EXPECT_EQ(record.cycles[0].childLink, 4);
    EXPECT_EQ(record.cycles[0].stiffness, 20000.0f);
    EXPECT_FALSE(record.skin.has_value());

    // Loaded again with the context and left non-const, since this document is the one that gets
    // instanced.
    ScenePrefab document = prefab::LoadFromFile(file.string(), "", _context.get(), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // SetGravity is not called on this scene, so the gravity check after AddToScene looks at what
    // the document brought along.
    Scene* copy = _context->CreateScene("workbench");
    const AddToSceneResult added = AddToScene(document, copy, PrefabParams{}, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ASSERT_EQ(added.Filter(ActorType::Articulated).size(), 1u);
    Actor* rebuilt = added.Filter(ActorType::Articulated)[0];
    EXPECT_EQ(copy->GetGravity(), _scene->GetGravity());

    const ArticulatedShapeInfo a = original->GetArticulatedShapeInfo(error);
    const ArticulatedShapeInfo b = rebuilt->GetArticulatedShapeInfo(error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // Only the counts are compared here. The values are covered by the second export further down,
    // and the names by the loop over the link actors.
    EXPECT_EQ(a.linkNames.size(), b.linkNames.size());
    EXPECT_EQ(a.jointTypes.size(), b.jointTypes.size());
    EXPECT_EQ(a.cycleJointLinks.size(), b.cycleJointLinks.size());
    const Span<const ActorHandle> links = rebuilt->GetNestedLinkActors(error);
    ASSERT_EQ(links.size(), b.linkNames.size());
    for (size_t i = 0; i < links.size(); ++i) {
        // A link actor is called by its robot's name, a slash and the link's own name. Comparing
        // index by index also shows that the link order survived.
        EXPECT_EQ(std::string(copy->GetActor(links[i])->GetName()), "robot/" + std::string(a.linkNames[i].c_str()));
    }

    // The rebuilt robot exports the same records.
    prefab::ExportScene(copy, "again", _dir.path().string(), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // Not const, because the rotations in the reloaded record are overwritten below before the
    // text comparison.
    ScenePrefab rewritten = Load(_dir.path() / "again" / "again.tarvo_scene");
    ASSERT_EQ(rewritten.actors.articulated.size(), 1u);
    prefab::ArticulatedActorPrefab& again = rewritten.actors.articulated[0];
    ASSERT_EQ(again.links.size(), record.links.size());
    ASSERT_EQ(again.joints.size(), record.joints.size());
    ASSERT_EQ(again.cycles.size(), record.cycles.size());
    // Rotations are compared within a tolerance, as rebuilding and exporting again may change
    // their last digits. Each one is then replaced by the first export's value, so the text
    // comparison at the end can be exact for everything else.
    ExpectNear(again.rotation, record.rotation, "root");
    again.rotation = record.rotation;
    for (size_t i = 0; i < record.links.size(); ++i) {
        // Links and joints are walked with one index, which relies on the robot having one joint
        // per link; both were asserted to be 7 above.
        ExpectNear(again.links[i].parentJointFromLink.rotation, record.links[i].parentJointFromLink.rotation, "link");
        again.links[i].parentJointFromLink.rotation = record.links[i].parentJointFromLink.rotation;
        ExpectNear(again.joints[i].parentLinkFromJoint.rotation, record.joints[i].parentLinkFromJoint.rotation,
                   "joint");
        again.joints[i].parentLinkFromJoint.rotation = record.joints[i].parentLinkFromJoint.rotation;
    }
    ExpectNear(again.cycles[0].jointFromChildLink.rotation, record.cycles[0].jointFromChildLink.rotation, "cycle");
    again.cycles[0].jointFromChildLink.rotation = record.cycles[0].jointFromChildLink.rotation;
    // Each record is wrapped in an otherwise default document, so the two strings can differ only
    // through the robot itself and not through scene names or settings.
    ScenePrefab first;
    first.actors.articulated.push_back(record);
    ScenePrefab second;
    second.actors.articulated.push_back(again);
    EXPECT_EQ(std::string(prefab::SaveToJsonString(second, error)),
              std::string(prefab::SaveToJsonString(first, error)));

    // Both fall from rest alike.
    for (int step = 0; step < 100; ++step) {
        // The scenes are stepped in lockstep, 100 steps of 0.002 each, so both robots have fallen
        // for the same 0.2 of simulated time when the poses are read.
        _scene->Step(kStep);
        copy->Step(kStep);
    }
    const std::vector<float> p = Pose(original);
    const std::vector<float> q = Pose(rebuilt);
    ASSERT_EQ(p.size(), q.size());
    for (size_t i = 0; i < p.size(); ++i) {
        // A small tolerance is allowed because the rebuilt rotations may differ in their last
        // digits, and such differences carry through the simulation.
        EXPECT_NEAR(p[i], q[i], 1e-5) << "dof " << i;
    }
    // Guards the comparison above: two arms that both stayed at rest would agree without showing
    // anything about their dynamics.
    EXPECT_GT(std::fabs(p[1]), 1e-3f) << "the arm did not move";
}

TEST_F(RobotPrefabTest, EachLimitedJointKindWritesItsLimitConstraintsStiffnessAndDamping) {
    // One row per limited joint kind. The values differ between rows, so a number left over from
    // another row or from the defaults would be noticed.
    struct Case {
        ArticulatedJointType type;
        NdArray<float, 3> axis;
        NdArray<float, 3> min;
        NdArray<float, 3> max;
        float stiffness;
        float damping;
    };
    // The spherical row limits all three components, the others only the component along their
    // axis. The prismatic range runs from -0.1 to 0.2 along y, so swapped or mirrored sides would
    // show.
    const Case cases[] = {
        {ArticulatedJointType::Spherical, {}, {-0.5f, -0.4f, -0.3f}, {0.5f, 0.4f, 0.3f}, 300.0f, 3.0f},
        {ArticulatedJointType::Prismatic, {0.0f, 1.0f, 0.0f}, {0.0f, -0.1f, 0.0f}, {0.0f, 0.2f, 0.0f}, 150.0f, 1.0f},
        {ArticulatedJointType::Revolute, {1.0f, 0.0f, 0.0f}, {-1.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, 50.0f, 0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.type));
        // Joint 0 is an unlimited revolute joint and joint 1 has the kind under test, so limited
        // and default settings can be read from the same record.
        ArticulatedActorParams params =
            testing::JointChain({ArticulatedJointType::Revolute, c.type}, {0.0f, 0.0f, 1.0f}, 0.3f);
        params.name = "limited";
        params.joints[1].axis = c.axis;
        params.joints[1].minLimit = c.min;
        params.joints[1].maxLimit = c.max;
        params.joints[1].limitStiffness = c.stiffness;
        params.joints[1].limitDamping = c.damping;
        Scene* scene = _context->CreateScene("limits");
        Actor* robot = Robot(scene, params);
        ASSERT_NE(robot, nullptr);
        Error error;
        // ExportActor writes one robot in the same folder layout as a scene export. Every pass
        // uses the same name, so the Load below reads the file of the current pass.
        prefab::ExportActor(robot, "limited", _dir.path().string(), error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        const ScenePrefab written = Load(_dir.path() / "limited" / "limited.tarvo_scene");
        ASSERT_EQ(written.actors.articulated.size(), 1u);
        const prefab::ArticulatedJointPrefab& joint = written.actors.articulated[0].joints[1];
        EXPECT_EQ(joint.type, c.type);
        EXPECT_EQ(joint.limitStiffness, c.stiffness);
        EXPECT_EQ(joint.limitDamping, c.damping);
        // Both sides must have a value before they are dereferenced in the next two checks.
        ASSERT_TRUE(joint.minLimit && joint.maxLimit);
        EXPECT_EQ(*joint.minLimit, c.min);
        EXPECT_EQ(*joint.maxLimit, c.max);
        // The unlimited joint keeps the defaults.
        EXPECT_EQ(written.actors.articulated[0].joints[0].limitStiffness, 100.0f);
        _context->DestroyScene(scene);
    }
}

// A robot standing away from 0 is written in its pose, and a document loads it standing there,
// a sliding joint's length scaled with the document; at 0 nothing is written. A pose of another
// length or not finite is refused and leaves no robot.
TEST_F(RobotPrefabTest, ARobotIsWrittenAndLoadedInThePoseItStandsIn) {
    Error error;
    Actor* original = Robot(_scene, testing::SlidingThreeLinkArm());
    ASSERT_NE(original, nullptr);
    // Exported before any pose is set. All joints are at 0, so the record is expected to have no
    // jointPositions at all rather than a list of zeros.
    prefab::ExportScene(_scene, "still", _dir.path().string(), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const ScenePrefab still = Load(_dir.path() / "still" / "still.tarvo_scene");
    ASSERT_EQ(still.actors.articulated.size(), 1u);
    EXPECT_FALSE(still.actors.articulated[0].jointPositions.has_value());

    // One value per degree of freedom. The middle one belongs to the sliding joint and is a
    // length; the outer two are angles.
    const std::vector<float> pose = {0.4f, 0.1f, -0.3f};
    original->SetArticulatedPoseFromJoints({pose.data(), pose.size()}, error);
    prefab::ExportScene(_scene, "posed", _dir.path().string(), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const fs::path file = _dir.path() / "posed" / "posed.tarvo_scene";
    const ScenePrefab written = Load(file);
    ASSERT_EQ(written.actors.articulated.size(), 1u);
    ASSERT_TRUE(written.actors.articulated[0].jointPositions.has_value());
    // Exact equality is intended: the pose is set and written without a simulation step in
    // between, and the floats must survive the text form unchanged.
    EXPECT_EQ(std::vector<float>(written.actors.articulated[0].jointPositions->begin(),
                                 written.actors.articulated[0].jointPositions->end()),
              pose);

    // One loaded document serves all cases below. Each case overwrites the robot's joint positions
    // and scale before instancing it.
    ScenePrefab document = prefab::LoadFromFile(file.string(), "", _context.get(), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // A null refusal means the load must succeed and end in the expected pose. With a refusal
    // text, expected stays empty and is not read.
    struct Case {
        const char* name;
        std::vector<float> positions;
        float scale;
        std::vector<float> expected;
        const char* refusal;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // At scale 2 the pose {0.4, 0.1, -0.3} becomes {0.4, 0.2, -0.3}: the sliding length doubles
    // and the angles stay. The refused rows cover a wrong count, two values for three degrees of
    // freedom, and a value that is not finite.
    const Case cases[] = {
        {"as written", pose, 1.0f, pose, nullptr},
        {"twice the size", pose, 2.0f, {0.4f, 0.2f, -0.3f}, nullptr},
        {"one value short", {0.4f, 0.1f}, 1.0f, {},
         "ArticulatedActorPrefab::jointPositions must hold one value per degree of freedom."},
        {"not finite", {0.4f, nan, 0.0f}, 1.0f, {}, "ArticulatedActorPrefab::jointPositions must be finite."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // emplace puts a new empty array in place of the previous case's values, so the loop below
        // fills it from the start.
        DynamicArray<float>& positions = document.actors.articulated[0].jointPositions.emplace();
        for (const float value : c.positions) {
            positions.push_back(value);
        }
        document.actors.articulated[0].scale = c.scale;
        Scene* copy = _context->CreateScene("posed copy");
        // Each case gets its own Error, so the message of a refused case does not reach the next
        // one.
        Error added;
        const AddToSceneResult result = AddToScene(document, copy, PrefabParams{}, added);
        if (c.refusal != nullptr) {
            EXPECT_STREQ(added.GetMessage(), c.refusal);
            EXPECT_TRUE(result.Filter(ActorType::Articulated).empty());
            // The result listing no robot is not enough: the scene itself must be empty, with no
            // link actors left over either.
            EXPECT_EQ(copy->GetNumActors(), 0);
        } else {
            ASSERT_TRUE(added.IsOK()) << added.GetMessage();
            ASSERT_EQ(result.Filter(ActorType::Articulated).size(), 1u);
            std::vector<float> stands(3, 0.0f);
            result.Filter(ActorType::Articulated)[0]->GetArticulatedPose({stands.data(), stands.size()}, added);
            for (size_t d = 0; d < stands.size(); ++d) {
                EXPECT_NEAR(stands[d], c.expected[d], 1e-6f) << d;
            }
        }
        _context->DestroyScene(copy);
    }
}

TEST_F(RobotPrefabTest, ARobotWithoutLinkSurfacesWritesNoModelFiles) {
    // Made directly, without the rods: links without surface nodes (and without inertia).
    Error error;
    ArticulatedActorParams bare = testing::JointChain({ArticulatedJointType::Revolute, ArticulatedJointType::Prismatic},
                                                      {0.0f, 1.0f, 0.0f}, 0.3f);
    bare.name = "bare";
    // The return value is checked at once, since the export needs a live robot. It is const
    // because exporting only reads from it.
    const Actor* robot = _scene->CreateArticulatedActor(bare, error);
    ASSERT_NE(robot, nullptr) << error.GetMessage();
    prefab::ExportActor(robot, "bare", _dir.path().string(), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const ScenePrefab written = Load(_dir.path() / "bare" / "bare.tarvo_scene");
    ASSERT_EQ(written.actors.articulated.size(), 1u);
    const prefab::ArticulatedActorPrefab& record = written.actors.articulated[0];
    ASSERT_EQ(record.links.size(), 2u);
    for (const prefab::ArticulatedLinkPrefab& link : record.links) {
        // An empty path stands for a link without a model, so no file name is made up for it.
        EXPECT_TRUE(link.shape.empty());
        // The four mass properties are optional in the record and must stay unset when the link
        // was made without them.
        EXPECT_FALSE(link.density || link.mass || link.centerOfMass || link.momentOfInertia);
    }
    EXPECT_EQ(record.joints[1].type, ArticulatedJointType::Prismatic);
    // The folder itself is still created. fs::is_empty throws on a path that does not exist, so
    // this line checks for both the folder and its emptiness.
    EXPECT_TRUE(fs::is_empty(_dir.path() / "bare" / "generated_assets"));
}

TEST_F(RobotPrefabTest, ARobotWhoseCycleConstraintWasDestroyedIsRefusedAndWritesNothing) {
    Error error;
    Actor* robot = Robot(_scene, LimitedArm());
    ASSERT_NE(robot, nullptr);
    // Handles are gathered first and destroyed after the walk, so the scene's constraints do not
    // change while they are being visited.
    std::vector<ConstraintHandle> closing;
    _scene->ForEachConstraint([&](Constraint* constraint) {
        // The robot's cycle joint appears in the scene as a RigidSphericalJoint constraint. The
        // arm has one cycle, hence the count of 1 asserted below.
        if (constraint->GetType() == ConstraintType::RigidSphericalJoint) {
            closing.push_back(constraint->GetHandle());
        }
    });
    ASSERT_EQ(closing.size(), 1u);
    _scene->DestroyConstraint(closing[0]);
    // The robot still exists but its closing constraint does not, and the export reports this
    // instead of writing a robot without its cycle.
    prefab::ExportScene(_scene, "broken", _dir.path().string(), error);
    EXPECT_STREQ(error.GetMessage(), "Array size mismatch");
    // A second Error is used so that this check cannot pass on the message left by the scene
    // export.
    Error single;
    prefab::ExportActor(robot, "broken", _dir.path().string(), single);
    EXPECT_STREQ(single.GetMessage(), "Array size mismatch");
    // The directory has no entries at all, so neither attempt got as far as creating its own
    // folder.
    EXPECT_TRUE(fs::is_empty(_dir.path()));
}

// ---- names and refusals

TEST_F(RobotPrefabTest, LinksAreNamedWithTheirRobotAndAClashMovesTheLaterVisitedGroup) {
    // Two links joined directly to each other give exactly one adjacent pair, which is what the
    // contact filter check below counts.
    ArticulatedActorParams named =
        testing::JointChain({ArticulatedJointType::Revolute, ArticulatedJointType::Revolute}, {0.0f, 0.0f, 1.0f}, 0.3f);
    named.name = "robot";
    named.links[0].name = "base";
    named.links[1].name = "tool";
    Error error;
    Robot(_scene, named);
    prefab::ExportScene(_scene, "named", _dir.path().string(), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const ScenePrefab document = Load(_dir.path() / "named" / "named.tarvo_scene");
    ASSERT_EQ(document.actors.articulated.size(), 1u);
    EXPECT_EQ(document.actors.articulated[0].name, "robot");
    // Inside the robot's record a link keeps its bare name. The robot's name is put in front only
    // where links are referred to from outside, as in the contact filter.
    EXPECT_EQ(document.actors.articulated[0].links[1].name, "tool");
    // The adjacent links' disabled contact is written under the links' export names.
    ASSERT_TRUE(document.contactFilter && document.contactFilter->actorContactSymmetric);
    const auto& pairs = *document.contactFilter->actorContactSymmetric;
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(std::string(pairs[0].actors[0]), "robot/base");
    EXPECT_EQ(std::string(pairs[0].actors[1]), "robot/tool");

    // The names expected for each creation order. The actor visited first keeps its name and the
    // later one gets a number: with the box made last, the robot becomes arm1 and its link
    // arm1/base; with the robot made last, the box becomes arm/base1.
    struct Case {
        const char* what;
        bool robotFirst;
        const char* rigid;
        const char* robot;
        const char* link;
    };
    // The scene visits the newest actor first.
    const Case cases[] = {
        {"robot made first", true, "arm/base", "arm1", "arm1/base"},
        {"rigid made first", false, "arm/base1", "arm", "arm/base"},
    };
    // The link's full name, arm/base, equals the name given to the box. The clash is thus between
    // a rigid actor and a link, yet it is settled by renaming the whole robot or the box.
    ArticulatedActorParams arm = testing::JointChain({ArticulatedJointType::Revolute}, {0.0f, 0.0f, 1.0f}, 0.3f);
    arm.name = "arm";
    arm.links[0].name = "base";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene* scene = _context->CreateScene("clash");
        Actor* box = nullptr;
        Actor* robot = nullptr;
        if (c.robotFirst) {
            robot = Robot(scene, arm);
            box = AddBox(scene, "arm/base");
        } else {
            box = AddBox(scene, "arm/base");
            robot = Robot(scene, arm);
        }
        // A disabled pair between the box and the link shows the link's export name.
        const ActorHandle link = robot->GetNestedLinkActors(error)[0];
        // The pair has to be disabled before the export, since the filter entry is the place where
        // the link's export name can be read.
        scene->EnableActorContactSymmetric(box->GetHandle(), link, false, IncludeNestedActors::Yes, error);
        prefab::ExportScene(scene, "clash", _dir.path().string(), error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        const ScenePrefab clash = Load(_dir.path() / "clash" / "clash.tarvo_scene");
        ASSERT_EQ(clash.actors.rigid.size(), 1u);
        ASSERT_EQ(clash.actors.articulated.size(), 1u);
        EXPECT_EQ(clash.actors.rigid[0].name, c.rigid);
        EXPECT_EQ(clash.actors.articulated[0].name, c.robot);
        ASSERT_TRUE(clash.contactFilter && clash.contactFilter->actorContactSymmetric);
        const auto& entry = (*clash.contactFilter->actorContactSymmetric)[0];
        // The entry may list the two actors in either order, so both places are checked.
        EXPECT_TRUE(std::string(entry.actors[0]) == c.link || std::string(entry.actors[1]) == c.link);
        _context->DestroyScene(scene);
    }
}

// A bar and a 4 cm box on a hub, the box built 2 cm in the bar's tip: the pair is held apart only
// while it overlaps, in the scene and in the robot loaded from its file. Written as a caller's
// setting, the hold used to stay for good in the loaded robot, the box passing through the bar.
TEST_F(RobotPrefabTest, LinksHeldApartWhereBuiltAreNotWrittenAsApartForGood) {
    Error error;
    ArticulatedActorParams params;
    // Along x the bar covers 0.05 to 0.35 and the box 0.28 to 0.32, so these two overlap as built.
    // The hub ends at 0.02 and overlaps neither.
    const struct {
        const char* name;
        NdArray<float, 3> min;
        NdArray<float, 3> size;
        ArticulatedJointType type;
    } links[] = {{"hub", {-0.02f, -0.02f, -0.02f}, {0.04f, 0.04f, 0.04f}, ArticulatedJointType::Hard},
                 {"bar", {0.05f, -0.02f, -0.02f}, {0.3f, 0.04f, 0.04f}, ArticulatedJointType::Revolute},
                 {"box", {0.28f, -0.02f, -0.02f}, {0.04f, 0.04f, 0.04f}, ArticulatedJointType::Revolute}};
    params.name = "robot";
    for (const auto& link : links) {
        ArticulatedJointParams joint;
        joint.type = link.type;
        joint.axis = {0.0f, 0.0f, 1.0f};
        params.joints.push_back(joint);
        ArticulatedLinkParams l;
        l.name = link.name;
        // The first link gets no parent, the other two hang on link 0. Bar and box are therefore
        // siblings, not adjacent links whose contact is turned off for good. The test for an empty
        // list must come before the push_back below.
        l.parentLink = params.links.empty() ? -1 : 0;
        l.shape = testing::BoxSurfaceShape(_context.get(), link.min, link.size, error);
        l.mass = 1.0f;
        params.links.push_back(l);
    }
    ASSERT_NE(_scene->CreateArticulatedActor(params, error), nullptr) << error.GetMessage();
    prefab::ExportScene(_scene, "held", _dir.path().string(), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const fs::path file = _dir.path() / "held" / "held.tarvo_scene";
    const ScenePrefab written = Load(file);
    // The filter must exist even so: the hub's pairs with bar and box are adjacent links, and
    // those are written.
    ASSERT_TRUE(written.contactFilter && written.contactFilter->actorContactSymmetric);
    for (const auto& entry : *written.contactFilter->actorContactSymmetric) {
        EXPECT_FALSE(std::string(entry.actors[0]) == "robot/bar" && std::string(entry.actors[1]) == "robot/box");
    }

    const ScenePrefab document = prefab::LoadFromFile(file.string(), "", _context.get(), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    Scene* copy = _context->CreateScene("copy");
    copy->SetGravity({0.0f, 0.0f, 0.0f});
    const AddToSceneResult result = AddToScene(document, copy, PrefabParams{}, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ASSERT_EQ(result.Filter(ActorType::Articulated).size(), 1u);
    Actor* robot = result.Filter(ActorType::Articulated)[0];
    // Links keep the order in which they were added, so index 1 is the bar and index 2 the box.
    const std::vector<ActorHandle> loaded = {robot->GetNestedLinkActors(error)[1],
                                             robot->GetNestedLinkActors(error)[2]};
    copy->Step(kStep);
    // The pair is off although the file did not ask for it: the loaded robot found the overlap
    // anew.
    EXPECT_FALSE(copy->IsActorContactEnabled(loaded[0], loaded[1], error)) << "overlapping as built";
    // The hard joint has no degree of freedom, so the pose holds the bar's angle and then the
    // box's. Turning the box by 0.6 about z moves its centre, 0.3 out along x, sideways by about
    // 0.3 * sin(0.6) = 0.17, well past the bar's half width of 0.02.
    const std::vector<float> clear = {0.0f, 0.6f};
    robot->SetArticulatedPoseFromJoints({clear.data(), clear.size()}, error);
    // The check follows a step, as the hold is released by the scene once it finds the links apart
    // and not by setting the pose.
    copy->Step(kStep);
    EXPECT_TRUE(copy->IsActorContactEnabled(loaded[0], loaded[1], error)) << "once apart";
    // Asked in both orders, since the contact setting of a pair must not depend on which link
    // comes first.
    EXPECT_TRUE(copy->IsActorContactEnabled(loaded[1], loaded[0], error)) << "once apart";
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    _context->DestroyScene(copy);
}

TEST_F(RobotPrefabTest, ALinkHandleIsRefusedByBothExportsBeforeAnyFolderIsMade) {
    Error error;
    Actor* robot = Robot(_scene, testing::SevenJointArm());
    ASSERT_NE(robot, nullptr);
    // A nested link has an ordinary ActorHandle, so nothing in the type tells it apart from a
    // top-level actor; the exports have to check.
    const ActorHandle link = robot->GetNestedLinkActors(error)[2];
    // This folder does not exist yet. An export that got as far as writing would have to create
    // it, so its absence after both calls shows that the handle was refused first.
    const fs::path parent = _dir.path() / "parent";

    Error excluding;
    prefab::ExportSceneExcluding(_scene, "scene", parent.string(), Span<const ActorHandle>(&link, 1), excluding);
    EXPECT_STREQ(excluding.GetMessage(), "ExportSceneExcluding does not support nested actor handles. Pass the "
                                         "top-level articulated or soft-skinned actor handle instead.");
    Error single;
    // This export takes an actor rather than a handle, so the link is looked up first. The message
    // differs from the one above and names the calls that return a usable handle.
    prefab::ExportActor(_scene->GetActor(link), "link", parent.string(), single);
    EXPECT_STREQ(single.GetMessage(), "Actor is a nested link of an articulated body. Pass the top-level articulated "
                                      "actor handle (the one returned by Scene::CreateArticulatedActor / "
                                      "Actor::GetArticulatedActor) instead.");
    EXPECT_FALSE(fs::exists(parent));

    // The robot's own handle excludes it with its links.
    AddBox(_scene, "box");
    // The box added above stays in the export, which shows that only the robot was left out and
    // not the whole scene.
    const ActorHandle whole = robot->GetHandle();
    prefab::ExportSceneExcluding(_scene, "scene", parent.string(), Span<const ActorHandle>(&whole, 1), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const ScenePrefab document = Load(parent / "scene" / "scene.tarvo_scene");
    EXPECT_TRUE(document.actors.articulated.empty());
    EXPECT_EQ(document.actors.rigid.size(), 1u);
    // The arm's adjacent link pairs leave with it. The filter object is still written, but without
    // any symmetric pairs.
    EXPECT_FALSE(document.contactFilter->actorContactSymmetric.has_value());
}

} // namespace
} // namespace tarvo
