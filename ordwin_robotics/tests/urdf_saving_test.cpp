// Bots written as URDF and read back: the same links, joints and meshes; a second write gives the
// same file; what URDF cannot hold fails before anything is written.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "ordwin_robotics/bot_vectors.h"
#include "ordwin_robotics/robotics.h"

namespace ordwin::robotics {
namespace {

namespace fs = std::filesystem;

// A revolute (limits, effort, dynamics), continuous, prismatic and fixed joint; rotated joint and
// inertial origins; scaled, offset meshes.
constexpr const char* kRobot = R"(<?xml version="1.0"?>
<robot name="rig">
  <link name="base">
    <inertial><origin xyz="0.01 0.02 0.05" rpy="0 0 1.5707963267948966"/><mass value="1.5"/>
      <inertia ixx="0.01" ixy="0.001" ixz="0" iyy="0.02" iyz="0" izz="0.03"/></inertial>
    <visual><origin xyz="0 0 0.01" rpy="0.1 0.2 0.3"/><geometry><mesh filename="../meshes/base.obj" scale="2 2 2"/></geometry>
      <material name="steel"><color rgba="0.25 0.5 0.75 1"/></material></visual>
    <collision><origin xyz="0.03 0 0" rpy="0 0 0"/><geometry><mesh filename="../meshes/base.stl" scale="0.001 0.002 0.003"/></geometry></collision>
  </link>
  <link name="upper">
    <inertial><origin xyz="0 0 0.1" rpy="0.3 -0.2 0.1"/><mass value="2"/>
      <inertia ixx="0.02" ixy="0" ixz="0.002" iyy="0.04" iyz="0" izz="0.06"/></inertial>
    <collision><geometry><mesh filename="../meshes/upper.stl"/></geometry></collision>
  </link>
  <link name="fore"><visual><geometry><mesh filename="../meshes/fore.obj"/></geometry></visual></link>
  <link name="slide"><inertial><mass value="0.5"/></inertial></link>
  <link name="tool"/>
  <joint name="shoulder" type="revolute"><parent link="base"/><child link="upper"/>
    <origin xyz="0 0 0.1" rpy="0 0.5 0"/><axis xyz="0 2 2"/>
    <limit lower="-0.5" upper="1.25" effort="12" velocity="1.5"/><dynamics damping="0.3" friction="0.04"/></joint>
  <joint name="elbow" type="continuous"><parent link="upper"/><child link="fore"/>
    <origin xyz="0.2 0 0" rpy="1.5707963267948966 0 0"/><axis xyz="1 0 0"/><limit effort="5"/></joint>
  <joint name="rail" type="prismatic"><parent link="fore"/><child link="slide"/>
    <origin xyz="0 0.1 0"/><axis xyz="0 0 1"/><limit lower="0" upper="0.25" effort="0" velocity="1"/></joint>
  <joint name="mount" type="fixed"><parent link="slide"/><child link="tool"/><origin xyz="0 0 0.05" rpy="3.141592653589793 0 0"/></joint>
</robot>
)";

// Each test gets its own folder tree, with the robot in rig/urdf and its meshes in rig/meshes, so
// that the names such as ../meshes/base.obj in kRobot resolve from the robot's folder. A test that
// writes its output elsewhere would change those relative names.
class UrdfSavingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so the pattern has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/ordwin_urdf_saving_XXXXXX";
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs without its
        // folder.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        _folder = pattern;
        fs::create_directories(_folder / "rig/urdf");
        fs::create_directories(_folder / "rig/meshes");
        // These are the four files that kRobot names. They hold no geometry: the tests built on
        // them compare mesh paths, scales and placements, not vertices.
        for (const char* mesh : {"base.obj", "base.stl", "upper.stl", "fore.obj"}) {
            std::ofstream(_folder / "rig/meshes" / mesh) << "solid\n";
        }
        // The temporary stream is closed at the end of the statement, so the file is complete on
        // disk before a test reads it.
        std::ofstream(_folder / "rig/urdf/rig.urdf") << kRobot;
    }
    void TearDown() override { fs::remove_all(_folder); }

    // Checks with EXPECT because gtest's ASSERT macros need a function that returns void. After a
    // failed read the test therefore goes on with whatever bot came back. The error is a new one
    // per call, so a failure doesn't carry over into the next read.
    BotPrefab Read(const fs::path& path) {
        UrdfMeshReferences references;
        tarvo::Error error;
        BotPrefab bot = LoadBotPrefabFromUrdfFile(path.string(), references, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return bot;
    }
    // Reads the bytes unchanged, in binary mode. A file that can't be opened gives an empty
    // string, not a failure, so a caller has to compare the result with something non-empty.
    static std::string Text(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Root of all that a test writes; TearDown removes it with its contents.
    fs::path _folder;
};

// The tolerance is absolute and applies to each component by itself. A NaN in either array fails
// too, as no distance to NaN is within a tolerance.
void ExpectNear3(const tarvo::NdArray<float, 3>& a, const tarvo::NdArray<float, 3>& b, float tolerance) {
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_NEAR(a[k], b[k], tolerance) << "component " << k;
    }
}

// Rotations compared as what they do to the axes (q and -q are one rotation).
void ExpectSameRotation(const tarvo::Quaternion& a, const tarvo::Quaternion& b, float tolerance) {
    // Two axes are enough: a rotation takes the z axis to the cross product of where x and y go,
    // so if those two agree, the third does.
    for (const tarvo::NdArray<float, 3>& axis : {tarvo::NdArray<float, 3>{1, 0, 0}, tarvo::NdArray<float, 3>{0, 1, 0}}) {
        ExpectNear3(a.Rotate(axis), b.Rotate(axis), tolerance);
    }
}

// Links and joints are compared index by index, so their order has to survive the round trip as
// well. The ASSERT lines leave only this helper; the calling test carries on after them. A link's
// parentJointFromLink isn't compared here.
void ExpectSameBot(const BotPrefab& a, const BotPrefab& b) {
    EXPECT_EQ(a.name, b.name);
    // The loops below index both bots with the sizes of the first, so unequal counts have to stop
    // the comparison here.
    ASSERT_EQ(a.links.size(), b.links.size());
    ASSERT_EQ(a.joints.size(), b.joints.size());
    for (size_t i = 0; i < a.links.size(); ++i) {
        const BotLinkPrefab& x = a.links[i];
        const BotLinkPrefab& y = b.links[i];
        SCOPED_TRACE(x.name);
        EXPECT_EQ(x.name, y.name);
        EXPECT_EQ(x.parentLink, y.parentLink);
        // Both sides must agree on whether the value exists before either is dereferenced. A mass
        // that turns up or vanishes in the round trip is a difference in itself.
        ASSERT_EQ(x.mass.has_value(), y.mass.has_value());
        if (x.mass) {
            EXPECT_NEAR(*x.mass, *y.mass, 1e-6f);
        }
        ASSERT_EQ(x.centerOfMass.has_value(), y.centerOfMass.has_value());
        if (x.centerOfMass) {
            ExpectNear3(*x.centerOfMass, *y.centerOfMass, 1e-6f);
        }
        ASSERT_EQ(x.momentOfInertia.has_value(), y.momentOfInertia.has_value());
        if (x.momentOfInertia) {
            // Entries 0, 3 and 5 are the diagonal of the tensor, and their sum sets the size of
            // the error allowed. For the base link 0.01 + 0.02 + 0.03 = 0.06, which gives a
            // tolerance of 6e-7. The sum of the diagonal doesn't change when the tensor is turned,
            // so rotated inertial origins are held to the same measure.
            const float scale = std::fabs((*x.momentOfInertia)[0]) + std::fabs((*x.momentOfInertia)[3]) +
                                std::fabs((*x.momentOfInertia)[5]);
            for (size_t k = 0; k < 6; ++k) {
                EXPECT_NEAR((*x.momentOfInertia)[k], (*y.momentOfInertia)[k], 1e-5f * scale) << "inertia " << k;
            }
        }
        // Paths are compared as plain strings, so both bots must spell them alike, as they do when
        // both files lie in one folder.
        EXPECT_EQ(x.shape, y.shape);
        EXPECT_EQ(x.renderModel, y.renderModel);
        EXPECT_EQ(x.color, y.color);
        ExpectNear3(x.shapeScale, y.shapeScale, 1e-6f);
        ExpectNear3(x.renderModelScale, y.renderModelScale, 1e-6f);
        ExpectNear3(x.shapeTranslation, y.shapeTranslation, 1e-6f);
        ExpectNear3(x.renderModelTranslation, y.renderModelTranslation, 1e-6f);
        ExpectSameRotation(x.shapeRotation, y.shapeRotation, 1e-6f);
        ExpectSameRotation(x.renderModelRotation, y.renderModelRotation, 1e-6f);
    }
    for (size_t j = 0; j < a.joints.size(); ++j) {
        const BotJointPrefab& x = a.joints[j];
        const BotJointPrefab& y = b.joints[j];
        SCOPED_TRACE(x.name);
        EXPECT_EQ(x.name, y.name);
        EXPECT_EQ(x.type, y.type);
        ExpectNear3(x.axis, y.axis, 1e-6f);
        ExpectNear3(x.parentLinkFromJoint.translation, y.parentLinkFromJoint.translation, 1e-6f);
        ExpectSameRotation(x.parentLinkFromJoint.rotation, y.parentLinkFromJoint.rotation, 1e-6f);
        ASSERT_EQ(x.minLimit.has_value(), y.minLimit.has_value());
        ASSERT_EQ(x.maxLimit.has_value(), y.maxLimit.has_value());
        // Limits are vectors along the joint axis, not single angles. Only minLimit is tested
        // before both are dereferenced, so the bots passed here carry either both limits or
        // neither.
        if (x.minLimit) {
            ExpectNear3(*x.minLimit, *y.minLimit, 1e-6f);
            ExpectNear3(*x.maxLimit, *y.maxLimit, 1e-6f);
        }
        EXPECT_FLOAT_EQ(x.effortLimit, y.effortLimit);
        EXPECT_FLOAT_EQ(x.velocityLimit, y.velocityLimit);
        EXPECT_NEAR(x.friction.viscous, y.friction.viscous, 1e-6f);
        EXPECT_NEAR(x.friction.coulomb, y.friction.coulomb, 1e-6f);
    }
}

// The texts equal token by token, numbers within the tolerance.
void ExpectSameText(const std::string& a, const std::string& b, double tolerance) {
    // Splits at the delimiters and keeps each delimiter as a token, so a change in spacing or line
    // breaks counts as a difference. For example a="1 2" becomes a, =, the quote, 1, the space, 2
    // and the quote. A slash doesn't split, which keeps a mesh path in one piece.
    const auto tokens = [](const std::string& text) {
        std::vector<std::string> out;
        std::string current;
        for (char c : text) {
            if (c == ' ' || c == '"' || c == '\n' || c == '=' || c == '<' || c == '>') {
                if (!current.empty()) {
                    out.push_back(current);
                }
                current.clear();
                out.emplace_back(1, c);
            } else {
                current += c;
            }
        }
        return out;
    };
    const std::vector<std::string> x = tokens(a);
    const std::vector<std::string> y = tokens(b);
    // Token k of one text is only comparable with token k of the other while the counts agree.
    ASSERT_EQ(x.size(), y.size());
    for (size_t k = 0; k < x.size(); ++k) {
        char* endX = nullptr;
        char* endY = nullptr;
        const double u = std::strtod(x[k].c_str(), &endX);
        const double v = std::strtod(y[k].c_str(), &endY);
        // Two tokens count as numbers only if strtod consumes both of them to the end. A token
        // such as base.stl leaves characters over and is compared as text, so names get no
        // tolerance.
        if (!x[k].empty() && *endX == '\0' && *endY == '\0' && endX != x[k].c_str()) {
            EXPECT_NEAR(u, v, tolerance) << "token " << k;
        } else {
            EXPECT_EQ(x[k], y[k]) << "token " << k;
        }
    }
}

// The path is rig.urdf to first, first to out.urdf, out.urdf to second, and second to again.urdf.
// Comparing first with second would miss a value that both reads drop, so the joints are also
// checked against the numbers written in kRobot.
TEST_F(UrdfSavingTest, ReadWrittenAndReadAgainGivesTheSameBotAndTheSameFile) {
    const BotPrefab first = Read(_folder / "rig/urdf/rig.urdf");
    ASSERT_EQ(first.links.size(), 5u);

    // Each joint kind maps to its URDF type and back.
    struct JointCase {
        const char* name;
        tarvo::ArticulatedJointType type;
        // Whether the joint has limits. A continuous joint reads as Revolute without them, so type
        // and limits together tell shoulder from elbow.
        bool limited;
        // Here and in velocity, -1 stands for a value the URDF doesn't give, while 0 is a value of
        // its own: the rail's effort of 0 has to come back as 0.
        float effort;
        float velocity;
    };
    // The elbow gives an effort but no velocity. As the written limit element must carry both
    // attributes, its velocity has to be written in a form that reads back as -1.
    const JointCase cases[] = {
        {"shoulder", tarvo::ArticulatedJointType::Revolute, true, 12.0f, 1.5f},
        {"elbow", tarvo::ArticulatedJointType::Revolute, false, 5.0f, -1.0f},
        {"rail", tarvo::ArticulatedJointType::Prismatic, true, 0.0f, 1.0f},
        {"mount", tarvo::ArticulatedJointType::Hard, false, -1.0f, -1.0f},
    };
    // These four channels are exact in binary floating point, so they can be compared without a
    // tolerance.
    EXPECT_EQ(first.links[0].color, (tarvo::NdArray<float, 4>{0.25f, 0.5f, 0.75f, 1.0f}));
    tarvo::Error error;
    // Written into the folder the robot was read from, so the meshes keep the same relative names.
    SaveToUrdfFile(first, _folder / "rig/urdf/out.urdf", error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const BotPrefab second = Read(_folder / "rig/urdf/out.urdf");
    ExpectSameBot(first, second);
    for (const JointCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto joint = std::find_if(second.joints.begin(), second.joints.end(),
                                        [&](const BotJointPrefab& j) { return j.name == c.name; });
        ASSERT_NE(joint, second.joints.end());
        EXPECT_EQ(joint->type, c.type);
        EXPECT_EQ(joint->minLimit.has_value(), c.limited);
        EXPECT_FLOAT_EQ(joint->effortLimit, c.effort);
        EXPECT_FLOAT_EQ(joint->velocityLimit, c.velocity);
    }
    // Index 1 is the shoulder, because joint 0 is the root's own joint and has no counterpart in
    // the file. The viscous friction comes from the damping attribute.
    EXPECT_NEAR(second.joints[1].friction.viscous, 0.3f, 1e-6f);
    // The shoulder's axis 0 2 2 is normalised to (0, 0.7071, 0.7071), and the upper limit is that
    // axis times 1.25, so its z component is about 0.884.
    EXPECT_NEAR((*second.joints[1].maxLimit)[2], 1.25f * std::sqrt(0.5f), 1e-6f);
    // The meshes are named relative to the new file and resolve to the same files.
    const std::string written = Text(_folder / "rig/urdf/out.urdf");
    EXPECT_NE(written.find("filename=\"../meshes/base.stl\""), std::string::npos);
    EXPECT_EQ(written.find("_world"), std::string::npos) << "joint 0 has no URDF form";
    // Every limit element carries effort and velocity, as URDF wants; the link's colour is its
    // visual's material.
    for (size_t at = written.find("<limit"); at != std::string::npos; at = written.find("<limit", at + 1)) {
        // The cut ends at the element's own closing, so attributes of a later element can't
        // satisfy the checks below.
        const std::string limit = written.substr(at, written.find("/>", at) - at);
        EXPECT_NE(limit.find("effort=\""), std::string::npos) << limit;
        EXPECT_NE(limit.find("velocity=\""), std::string::npos) << limit;
    }
    EXPECT_NE(written.find("<color rgba=\"0.25 0.5 0.75 1\"/>"), std::string::npos);

    // This writes the reread bot, not the first one. Small losses that add up with each round
    // would show as numbers drifting apart between the two files.
    SaveToUrdfFile(second, _folder / "rig/urdf/again.urdf", error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ExpectSameText(written, Text(_folder / "rig/urdf/again.urdf"), 1e-6);
}

// A link's offset from its joint is folded into what it holds and into its children's joints:
// the reread bot places meshes, centres of mass and child links where the bot had them.
TEST_F(UrdfSavingTest, LinkOffsetsFromTheirJointsAreFoldedIntoTheLinkFrames) {
    // The bot is built by hand because in URDF a child link's frame is its joint's frame, so a
    // link set off from its joint can't be expressed there directly.
    BotPrefab bot;
    bot.name = "folded";
    for (const char* name : {"base", "arm"}) {
        // Link i and joint i belong together: joint 1 below is the one that carries the arm on
        // link 0.
        bot.links.emplace_back().name = name;
        bot.joints.emplace_back().name = std::string(name) + "_joint";
    }
    bot.joints[0].type = tarvo::ArticulatedJointType::Hard;
    bot.joints[1].type = tarvo::ArticulatedJointType::Revolute;
    bot.joints[1].axis = {0.0f, 0.0f, 1.0f};
    bot.joints[1].parentLinkFromJoint.translation = {0.0f, 0.0f, 0.3f};
    bot.links[1].parentLink = 0;
    // Quaternions are given as x, y, z, w with half angles, so the base is turned by 0.8 rad about
    // z and the arm by 0.5 rad about x. Turns about different axes don't commute, so folding them
    // in the wrong order would move the arm.
    bot.links[0].parentJointFromLink = {tarvo::Quaternion{0.0f, 0.0f, std::sin(0.4f), std::cos(0.4f)}, {0.1f, 0.0f, 0.0f}};
    bot.links[1].parentJointFromLink = {tarvo::Quaternion{std::sin(0.25f), 0.0f, 0.0f, std::cos(0.25f)}, {0.0f, 0.2f, 0.0f}};
    for (BotLinkPrefab& link : bot.links) {
        link.shape = (_folder / "rig/meshes/upper.stl").string();
        link.shapeTranslation = {0.05f, 0.0f, 0.0f};
        link.mass = 1.0f;
        link.centerOfMass = tarvo::NdArray<float, 3>{0.0f, 0.0f, 0.02f};
        // The six values are xx, xy, xz, yy, yz, zz. The three moments differ, so a tensor left
        // unturned gives a different result; with equal moments a rotation would change nothing.
        link.momentOfInertia = tarvo::NdArray<float, 6>{0.01f, 0.0f, 0.0f, 0.02f, 0.0f, 0.03f};
    }
    tarvo::Error error;
    RebuildBotData(bot, error);
    SaveToUrdfFile(bot, _folder / "rig/urdf/folded.urdf", error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const BotPrefab reread = Read(_folder / "rig/urdf/folded.urdf");
    ASSERT_EQ(reread.links.size(), 2u);
    // One value for the one joint that moves, since the Hard joint takes none. It isn't zero, so a
    // joint axis turned wrongly by the folding shows in the poses.
    const float pose[] = {0.7f};
    const auto before = ComputeLinkTransformsFromPose(bot, pose, 0, -1, error);
    const auto after = ComputeLinkTransformsFromPose(reread, pose, 0, -1, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const BotLinkPrefab& x = bot.links[i];
        const BotLinkPrefab& y = reread.links[i];
        // The link frames of the two bots differ by design, so the meshes are compared in the
        // root's frame: link pose times the mesh's pose in the link.
        const tarvo::TransformRT meshBefore = before[i] * tarvo::TransformRT{x.shapeRotation, x.shapeTranslation};
        const tarvo::TransformRT meshAfter = after[i] * tarvo::TransformRT{y.shapeRotation, y.shapeTranslation};
        ExpectNear3(meshBefore.translation, meshAfter.translation, 1e-5f);
        ExpectSameRotation(meshBefore.rotation, meshAfter.rotation, 1e-5f);
        ExpectNear3(before[i].TransformPoint(*x.centerOfMass), after[i].TransformPoint(*y.centerOfMass), 1e-5f);
        // The tensor turned into root axes agrees too: compare I·v for the root's x axis.
        const auto apply = [](const tarvo::TransformRT& frame, const tarvo::NdArray<float, 6>& m) {
            // The root's x axis is first turned into the link's axes, where the tensor is given;
            // the product is then turned back, so both bots' results are in the same axes.
            const tarvo::NdArray<float, 3> v = frame.rotation.Conjugate().Rotate({1.0f, 0.0f, 0.0f});
            const tarvo::NdArray<float, 3> iv{m[0] * v[0] + m[1] * v[1] + m[2] * v[2],
                                              m[1] * v[0] + m[3] * v[1] + m[4] * v[2],
                                              m[2] * v[0] + m[4] * v[1] + m[5] * v[2]};
            return frame.rotation.Rotate(iv);
        };
        ExpectNear3(apply(before[i], *x.momentOfInertia), apply(after[i], *y.momentOfInertia), 1e-6f);
    }
}

// Published robots read, written as URDF beside their file and read again: every link has each of
// its collisions back (the Panda finger's four boxes, the finger base's four meshes, the Go1's
// spheres, cylinders, boxes and meshes, the Kinova's COLLADA meshes), of the same kind, size, mesh
// file and scale, placed where it was, also for a Panda finger offset from its joint.
TEST_F(UrdfSavingTest, EveryColliderOfARealRobotIsWrittenInItsPlace) {
    const fs::path robots =
        fs::path(TARVO_TEST_SOURCE_DIR) / "ordwin_robotics/tests/data/real_robots/example-robot-data/robots";
    // The recursive copy creates its target folder but not that folder's parent, which therefore
    // has to exist first.
    fs::create_directories(_folder / "example-robot-data");
    // Working on a copy keeps the source tree unchanged, while the relative layout of robots and
    // meshes stays as the URDF files expect it.
    fs::copy(robots, _folder / "example-robot-data/robots", fs::copy_options::recursive);
    for (const char* file : {"panda_description/urdf/panda.urdf", "finger_edu_description/robots/finger_edu.urdf",
                             "go1_description/urdf/go1.urdf", "kinova_description/robots/kinova.urdf"}) {
        SCOPED_TRACE(file);
        const fs::path urdf = _folder / "example-robot-data/robots" / file;
        BotPrefab bot = Read(urdf);
        tarvo::Error error;
        // The index is negative for a bot without such a link, so only the Panda gets an offset;
        // the other robots are written just as they were read. The offset is 0.6 rad about y, with
        // 1 cm along x and 2 cm along y.
        if (const int32_t finger = FindLinkIndexByName(bot, "panda_leftfinger"); finger >= 0) {
            bot.links[static_cast<size_t>(finger)].parentJointFromLink = {
                tarvo::Quaternion{0.0f, std::sin(0.3f), 0.0f, std::cos(0.3f)}, {0.01f, 0.02f, 0.0f}};
        }
        RebuildBotData(bot, error);
        SaveToUrdfFile(bot, urdf.parent_path() / "written.urdf", error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        const BotPrefab reread = Read(urdf.parent_path() / "written.urdf");
        ASSERT_EQ(reread.links.size(), bot.links.size());
        const auto before = ComputeLinkTransformsFromPose(bot, {}, 0, -1, error);
        const auto after = ComputeLinkTransformsFromPose(reread, {}, 0, -1, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        // Counts the links with more than one collider, for the check after the loop.
        size_t several = 0;
        for (size_t i = 0; i < bot.links.size(); ++i) {
            SCOPED_TRACE(bot.links[i].name);
            const std::vector<BotCollider>& x = bot.links[i].urdfColliders;
            const std::vector<BotCollider>& y = reread.links[i].urdfColliders;
            ASSERT_EQ(y.size(), x.size());
            several += x.size() > 1 ? 1 : 0;
            for (size_t k = 0; k < x.size(); ++k) {
                SCOPED_TRACE(k);
                // Colliders are matched by index, so their order within a link has to be kept too.
                EXPECT_EQ(y[k].kind, x[k].kind);
                ExpectNear3(y[k].size, x[k].size, 1e-7f);
                ExpectNear3(y[k].scale, x[k].scale, 1e-7f);
                // The same file can be spelled with different dot segments after a rewrite.
                // lexically_normal removes them from the text alone, without looking at the disk.
                EXPECT_EQ(fs::path(y[k].mesh).lexically_normal(), fs::path(x[k].mesh).lexically_normal());
                // A placement is relative to its link's frame, and that frame moves when an offset
                // is folded in, so only the product with the link pose can be compared.
                const tarvo::TransformRT placedBefore = before[i] * x[k].placement;
                const tarvo::TransformRT placedAfter = after[i] * y[k].placement;
                ExpectNear3(placedAfter.translation, placedBefore.translation, 1e-6f);
                ExpectSameRotation(placedAfter.rotation, placedBefore.rotation, 1e-6f);
            }
        }
        // rfind with position 0 tests for a prefix. The Panda and the finger must have links with
        // several colliders, so the loop above can't pass there by meeting single ones only; the
        // other two robots must have none.
        const bool hasSeveral = std::string(file).rfind("panda", 0) == 0 || std::string(file).rfind("finger", 0) == 0;
        EXPECT_EQ(several > 0, hasSeveral);
    }
}

// The messages are compared character by character below, so a change of wording in the saver has
// to be repeated here.
constexpr const char* kNotFinite = "URDF holds finite values only; nothing was written.";
constexpr const char* kNoRotation = "URDF rotations have a non-zero quaternion; nothing was written.";
constexpr const char* kInfiniteLimit =
    "URDF writes an infinite joint limit only as no limit of a continuous joint; nothing was written.";
constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr const char* kBadText =
    "URDF names and paths hold no control characters and only valid UTF-8; nothing was written.";

TEST_F(UrdfSavingTest, WhatHasNoUrdfFormFailsAndLeavesTheOldFileWhole) {
    // Holds known content before the failing saves, so a save that empties or replaces the file
    // before it fails is caught.
    const fs::path target = _folder / "rig/urdf/kept.urdf";
    const std::string old = "<robot name=\"old\"/>\n";
    std::ofstream(target) << old;
    struct Case {
        const char* what;
        // A plain function pointer, which a lambda converts to only if it captures nothing. The
        // constants the lambdas use therefore stand at namespace scope.
        void (*spoil)(BotPrefab&);
        const char* message;
    };
    // Each case spoils one thing in an otherwise valid rig. Links 0 to 4 are base, upper, fore,
    // slide and tool; joints 1 to 3 are shoulder, elbow and rail.
    const Case cases[] = {
        {"spherical joint", [](BotPrefab& bot) { bot.joints[1].type = tarvo::ArticulatedJointType::Spherical; },
         "A Spherical joint has no URDF form; nothing was written."},
        {"repeated link name", [](BotPrefab& bot) { bot.links[2].name = bot.links[1].name; },
         "URDF needs every link named, each name once; nothing was written."},
        {"unnamed joint", [](BotPrefab& bot) { bot.joints[2].name.clear(); },
         "URDF needs every joint named, each name once; nothing was written."},
        {"NaN mass", [](BotPrefab& bot) { bot.links[1].mass = std::nanf(""); }, kNotFinite},
        {"NaN origin", [](BotPrefab& bot) { bot.joints[2].parentLinkFromJoint.translation[1] = std::nanf(""); },
         kNotFinite},
        {"infinite inertia",
         [](BotPrefab& bot) { (*bot.links[0].momentOfInertia)[3] = std::numeric_limits<float>::infinity(); },
         kNotFinite},
        {"NaN limit", [](BotPrefab& bot) { (*bot.joints[1].maxLimit)[2] = std::nanf(""); }, kNotFinite},
        {"control character in a link name", [](BotPrefab& bot) { bot.links[3].name = "sl\x01ide"; }, kBadText},
        {"invalid UTF-8 in a joint name", [](BotPrefab& bot) { bot.joints[1].name = "shoul\xC3der"; }, kBadText},
        {"overlong UTF-8 in the bot name", [](BotPrefab& bot) { bot.name = "rig\xC0\xAF"; }, kBadText},
        {"line break in a mesh path", [](BotPrefab& bot) { bot.links[2].renderModel += "\n"; }, kBadText},
        {"NaN velocity", [](BotPrefab& bot) { bot.joints[1].velocityLimit = std::nanf(""); }, kNotFinite},
        {"NaN colour",
         [](BotPrefab& bot) {
             bot.links[0].color = tarvo::NdArray<float, 4>{std::nanf(""), 0, 0, 1};
         },
         kNotFinite},
        {"zero link rotation",
         [](BotPrefab& bot) {
             // All four components are finite, so the check for NaN and infinity lets this
             // through. It can't be normalised to a rotation, which is why it has a message of its
             // own.
             bot.links[1].parentJointFromLink.rotation = {0, 0, 0, 0};
         },
         kNoRotation},
        {"zero joint rotation",
         [](BotPrefab& bot) {
             bot.joints[2].parentLinkFromJoint.rotation = {0, 0, 0, 0};
         },
         kNoRotation},
        {"zero mesh rotation",
         [](BotPrefab& bot) {
             bot.links[0].shapeRotation = {0, 0, 0, 0};
         },
         kNoRotation},
        {"negative mass", [](BotPrefab& bot) { bot.links[3].mass = -0.5f; },
         "URDF link masses are not negative; nothing was written."},
        {"negative moment of inertia", [](BotPrefab& bot) { (*bot.links[1].momentOfInertia)[3] = -0.04f; },
         "URDF link moments of inertia are not negative; nothing was written."},
        {"NaN density of a link without an inertial", [](BotPrefab& bot) { bot.links[4].density = std::nanf(""); },
         kNotFinite},
        {"infinite density", [](BotPrefab& bot) { bot.links[3].density = kInfinity; }, kNotFinite},
        {"one infinite limit of a revolute joint",
         [](BotPrefab& bot) { bot.joints[1].maxLimit = SafeScale(bot.joints[1].axis, kInfinity); }, kInfiniteLimit},
        {"infinite limits of a prismatic joint",
         [](BotPrefab& bot) {
             // A plain product with infinity would turn the axis's zero components into NaN, as 0
             // times infinity is NaN, and the case would no longer be about an infinite limit.
             // Unlike a revolute joint, a prismatic one has no unlimited URDF type to fall back
             // on, so this pair is refused.
             bot.joints[3].minLimit = SafeScale(bot.joints[3].axis, -kInfinity);
             bot.joints[3].maxLimit = SafeScale(bot.joints[3].axis, kInfinity);
         },
         kInfiniteLimit},
        {"a revolute joint's lower limit alone", [](BotPrefab& bot) { bot.joints[1].maxLimit.reset(); },
         kInfiniteLimit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Read anew for each case, so the damage of one case doesn't reach the next.
        BotPrefab bot = Read(_folder / "rig/urdf/rig.urdf");
        c.spoil(bot);
        tarvo::Error error;
        SaveToUrdfFile(bot, target, error);
        EXPECT_STREQ(error.GetMessage(), c.message);
        // The old file must be byte for byte what it was.
        EXPECT_EQ(Text(target), old);
        // The second save goes to a name that doesn't exist yet and has its own error object, so
        // the first failure can't pass for this one. It shows that a failed save leaves no new or
        // partial file behind.
        tarvo::Error fresh;
        SaveToUrdfFile(bot, _folder / "rig/urdf/new.urdf", fresh);
        EXPECT_FALSE(fresh.IsOK());
        EXPECT_FALSE(fs::exists(_folder / "rig/urdf/new.urdf"));
    }
    // A revolute joint with both limits infinite is a continuous one; names in any script are written.
    BotPrefab open = Read(_folder / "rig/urdf/rig.urdf");
    open.joints[1].minLimit = SafeScale(open.joints[1].axis, -kInfinity);
    open.joints[1].maxLimit = SafeScale(open.joints[1].axis, kInfinity);
    // A two-byte and a three-byte UTF-8 sequence around plain letters: bytes above 127 are
    // accepted when they form valid sequences.
    open.links[1].name = "\xC3\xA9paule_\xE6\x89\x8B";
    tarvo::Error written;
    SaveToUrdfFile(open, _folder / "rig/urdf/open.urdf", written);
    EXPECT_TRUE(written.IsOK()) << written.GetMessage();
    const BotPrefab reopened = Read(_folder / "rig/urdf/open.urdf");
    EXPECT_EQ(reopened.links[1].name, open.links[1].name);
    EXPECT_EQ(reopened.joints[1].type, tarvo::ArticulatedJointType::Revolute);
    EXPECT_FALSE(reopened.joints[1].minLimit.has_value() || reopened.joints[1].maxLimit.has_value());
    // Effort and velocity are kept although the position limits are gone, so the continuous joint
    // still has to be written with a limit element.
    EXPECT_FLOAT_EQ(reopened.joints[1].effortLimit, 12.0f);
    EXPECT_FLOAT_EQ(reopened.joints[1].velocityLimit, 1.5f);

    // A file that cannot be put in place (its name is taken by a folder) leaves that folder alone.
    fs::create_directories(_folder / "rig/urdf/taken.urdf/inside");
    tarvo::Error error;
    // The bot itself is valid here, so the failure can only come from the target's name.
    SaveToUrdfFile(Read(_folder / "rig/urdf/rig.urdf"), _folder / "rig/urdf/taken.urdf", error);
    EXPECT_FALSE(error.IsOK());
    // Checks the folder within, which shows that the contents were kept and not just the name.
    EXPECT_TRUE(fs::is_directory(_folder / "rig/urdf/taken.urdf/inside"));
}

// Roll, pitch and yaw read and written again come back within 1e-6 rad: near +-pi/2 of pitch,
// where roll and yaw alone are ill-conditioned, the rotation they make does; elsewhere each angle.
// The rotation comes back as the same quaternion, not its negative.
TEST_F(UrdfSavingTest, RotationsRoundTripWithinAMicroradian) {
    struct Case {
        // Angles in radians, in double, because the tolerance of 1e-6 is finer than the steps of
        // six-digit text.
        double roll, pitch, yaw;
        bool anglesDefined; // false near gimbal lock, where only the rotation is compared
    };
    // Pitches such as 1.57079 lie about 6e-6 short of a quarter turn. There a change in roll can
    // be offset by one in yaw, so the single angles aren't compared unless both are 0. The half
    // turns have a second triple for the same rotation: roll -pi/2 with pitch pi equals roll pi/2
    // with yaw pi.
    const Case cases[] = {
        {0, 0, 0, true},
        {0, 1.57075, 0, true},
        {0, -1.57075, 0, true},
        {0, 1.5707963267948966, 0, true},
        {0.4, 1.57079, -0.7, false},
        {-0.25, -1.5707, 1.1, false},
        {0.1, 0.2, 0.3, true},
        {-2.5, 0.7, 3.0, true},
        {3.1, -1.2, -3.1, true},
        // Half turns, where atan2 may answer -pi for pi: the reread quaternion keeps its sign.
        {0, 0, 3.141592653589793, false},
        {3.141592653589793, 0, 0, false},
        {1.57079632679, 0, 3.14159265359, false},
        {-1.57079632679, 3.14159265359, 0, false},
        {-3.141592653589793, 3.141592653589793, 3.141592653589793, false},
    };
    // The rotation of the angles as a unit quaternion, in double.
    const auto quaternion = [](double r, double p, double y) {
        // Half-angle sines and cosines of roll about x, then pitch about y, then yaw about z, all
        // fixed axes. The result is in the order x, y, z, w.
        const double sr = std::sin(r / 2), cr = std::cos(r / 2), sp = std::sin(p / 2), cp = std::cos(p / 2);
        const double sy = std::sin(y / 2), cy = std::cos(y / 2);
        return std::array<double, 4>{cy * cp * sr - sy * sp * cr, cy * sp * cr + sy * cp * sr,
                                     sy * cp * cr - cy * sp * sr, cy * cp * cr + sy * sp * sr};
    };
    for (const Case& c : cases) {
        std::ostringstream rpy;
        // 17 digits carry a double through text unchanged. The default of six would write pi/2 as
        // 1.5708, which is already 3.7e-6 off and beyond the tolerance.
        rpy.precision(17);
        rpy << c.roll << " " << c.pitch << " " << c.yaw;
        SCOPED_TRACE(rpy.str());
        std::ofstream(_folder / "rig/urdf/turn.urdf", std::ios::trunc)
            << "<robot name=\"turn\"><link name=\"a\"/><link name=\"b\"/><joint name=\"j\" type=\"fixed\">"
               "<parent link=\"a\"/><child link=\"b\"/><origin xyz=\"0 0 0\" rpy=\""
            << rpy.str() << "\"/></joint></robot>";
        tarvo::Error error;
        SaveToUrdfFile(Read(_folder / "rig/urdf/turn.urdf"), _folder / "rig/urdf/turned.urdf", error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        const std::string text = Text(_folder / "rig/urdf/turned.urdf");
        // The search starts at the joint, so the rpy of a link's own origin can't be taken for it.
        // The assertion after it also requires the attribute to be written when all three angles
        // are zero.
        const size_t at = text.find("rpy=\"", text.find("<joint"));
        ASSERT_NE(at, std::string::npos) << text;
        // Skips the five characters of rpy=" so that the stream starts at the first number;
        // reading stops by itself at the closing quote.
        std::istringstream written(text.substr(at + 5));
        double r = 0, p = 0, y = 0;
        ASSERT_TRUE(written >> r >> p >> y) << text;
        const std::array<double, 4> a = quaternion(c.roll, c.pitch, c.yaw);
        const std::array<double, 4> b = quaternion(r, p, y);
        const double dot = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
        // The angle between the two rotations is 2 acos(dot). Rounding can push dot just above 1,
        // where acos gives NaN, hence the min. The sign is kept on purpose: yaw pi gives (0, 0, 1,
        // 0) and yaw -pi gives (0, 0, -1, 0), so dot is -1 and the result is 2 pi, a failure,
        // although both are the same turn.
        EXPECT_LT(2 * std::acos(std::min(dot, 1.0)), 1e-6) << "written rpy " << r << " " << p << " " << y;
        if (c.anglesDefined) {
            EXPECT_NEAR(r, c.roll, 1e-6);
            EXPECT_NEAR(p, c.pitch, 1e-6);
            EXPECT_NEAR(y, c.yaw, 1e-6);
        }
    }
}

} // namespace
} // namespace ordwin::robotics
