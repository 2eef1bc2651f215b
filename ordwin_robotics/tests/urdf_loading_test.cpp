// URDF robot descriptions read into bots: the studio's fixture packages, and hostile files that
// must be refused (or whose references must not resolve) without opening anything outside.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "ordwin_robotics/robotics.h"
#include "utils/glb_text.h"
#include "utils/log_capture.h"

namespace ordwin::robotics {
namespace {

namespace fs = std::filesystem;

// The fixtures are found from the source tree, so the tests do not depend on the working
// directory.
const fs::path kFixtures = fs::path(TARVO_TEST_SOURCE_DIR) / "ordwin_studio/tests/data/urdf";

// Loads a URDF and hands back three things: the bot, the mesh references as the file wrote them,
// and the error. The tests read the references by the same index as the bot's links:
// references.links[i] belongs to bot.links[i].
BotPrefab Load(const fs::path& path, UrdfMeshReferences& references, tarvo::Error& error) {
    return LoadBotPrefabFromUrdfFile(path.string(), references, error);
}

// Gives -1 for a name the bot does not have, so a caller that indexes with the result directly
// relies on the link having been loaded. The index also serves bot.joints, where entry i is the
// joint that attaches link i to its parent.
int LinkIndex(const BotPrefab& bot, const std::string& name) {
    for (size_t i = 0; i < bot.links.size(); ++i) {
        if (bot.links[i].name == name) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

TEST(UrdfLoading, SevenJointArmPackage) {
    UrdfMeshReferences references;
    tarvo::Error error;
    const BotPrefab bot = Load(kFixtures / "arm7_pkg/urdf/arm7.urdf", references, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(bot.name, "arm7");
    ASSERT_EQ(bot.links.size(), 9u);
    // Nine links in a tree are connected by eight joints. The ninth entry is joint 0, which
    // belongs to the root link and keeps the two lists aligned.
    ASSERT_EQ(bot.joints.size(), 9u);
    ASSERT_EQ(references.links.size(), 9u);
    EXPECT_EQ(bot.joints[0].type, tarvo::ArticulatedJointType::Hard);
    EXPECT_EQ(bot.links[0].name, "base_link");
    EXPECT_EQ(bot.links[0].parentLink, -1);
    EXPECT_EQ(bot.links[8].name, "flange");
    EXPECT_EQ(bot.joints[8].type, tarvo::ArticulatedJointType::Hard);
    // Only the seven revolute joints add a degree of freedom; the root's and the flange's Hard
    // joints add none.
    EXPECT_EQ(bot.dofCount, 7);
    // Joint i attaches link i to link i - 1, so the arm is one chain, and each expected value is a
    // multiple of i: a value read from the wrong joint would show.
    for (int i = 1; i <= 7; ++i) {
        const BotJointPrefab& joint = bot.joints[i];
        SCOPED_TRACE(joint.name);
        EXPECT_EQ(joint.name, "joint" + std::to_string(i));
        EXPECT_EQ(joint.type, tarvo::ArticulatedJointType::Revolute);
        EXPECT_EQ(bot.links[i].parentLink, i - 1);
        // Axis normalised ("0 2 0" on even joints); limits are vectors along it.
        const float axisY = i % 2 == 0 ? 1.0f : 0.0f;
        EXPECT_FLOAT_EQ(joint.axis[1], axisY);
        EXPECT_FLOAT_EQ(joint.axis[2], 1.0f - axisY);
        ASSERT_TRUE(joint.minLimit.has_value() && joint.maxLimit.has_value());
        // The limit sits in the component the axis points along: y (1) for even joints, z (2) for
        // odd ones. Joint 3, for example, has -0.3 as the z component of its lower limit and 0.6
        // as that of its upper limit.
        EXPECT_NEAR((*joint.minLimit)[i % 2 == 0 ? 1 : 2], -0.1f * i, 1e-6f);
        EXPECT_NEAR((*joint.maxLimit)[i % 2 == 0 ? 1 : 2], 0.2f * i, 1e-6f);
        EXPECT_FLOAT_EQ(joint.effortLimit, 10.0f * i);
        EXPECT_NEAR(joint.friction.viscous, 0.1f * i, 1e-6f);
        EXPECT_NEAR(joint.friction.coulomb, 0.01f * i, 1e-6f);
        EXPECT_NEAR(joint.parentLinkFromJoint.translation[2], 0.1f, 1e-6f);
    }
    // The flange joint turns half a turn about x.
    EXPECT_NEAR(std::fabs(bot.joints[8].parentLinkFromJoint.rotation.x), 1.0f, 1e-6f);
    // Inertials rotated a quarter turn about z: ixx and iyy trade places.
    const BotLinkPrefab& link3 = bot.links[3];
    // These are optionals, so the assertion has to come before the dereferences below.
    ASSERT_TRUE(link3.mass && link3.centerOfMass && link3.momentOfInertia);
    EXPECT_FLOAT_EQ(*link3.mass, 4.0f);
    EXPECT_NEAR((*link3.centerOfMass)[2], 0.2f, 1e-6f);
    // The tensor is kept as six numbers with the diagonal moments at 0, 3 and 5 and the products
    // of inertia between them. The quarter turn swaps the first two moments, so 0.08 in front of
    // 0.04 shows that the inertial's rotation was applied, and the zero at index 1 that it brought
    // in no product.
    EXPECT_NEAR((*link3.momentOfInertia)[0], 0.08f, 1e-6f);
    EXPECT_NEAR((*link3.momentOfInertia)[3], 0.04f, 1e-6f);
    EXPECT_NEAR((*link3.momentOfInertia)[5], 0.12f, 1e-6f);
    EXPECT_NEAR((*link3.momentOfInertia)[1], 0.0f, 1e-6f);
    // A link without an inertial is massless.
    EXPECT_EQ(bot.links[8].mass, 0.0f);
    // package:// resolves through package.xml: the folder has another name than the package.
    for (int i = 0; i < 8; ++i) {
        const std::string name = bot.links[i].name;
        // The reference keeps the file's own text, while the bot gets the resolved path checked
        // below. Both are needed: a reference that cannot be resolved still has its text.
        EXPECT_EQ(references.links[i].visual, "package://arm7_description/meshes/visual/" + name + ".dae");
        EXPECT_EQ(references.links[i].collision, "package://arm7_description/meshes/collision/" + name + ".stl");
        // The loader returns canonical paths, so the expected path goes through fs::canonical too;
        // otherwise a symbolic link above the source tree would make equal files compare unequal.
        EXPECT_EQ(bot.links[i].renderModel,
                  fs::canonical(kFixtures / "arm7_pkg/meshes/visual" / (name + ".dae")).string());
        EXPECT_EQ(bot.links[i].shape, fs::canonical(kFixtures / "arm7_pkg/meshes/collision" / (name + ".stl")).string());
        EXPECT_FLOAT_EQ(bot.links[i].shapeScale[0], 0.001f);
        EXPECT_FLOAT_EQ(bot.links[i].renderModelTranslation[2], 0.01f);
    }
    // The flange is left out of the loop above because it has no meshes: both the resolved path
    // and the reference text are empty.
    EXPECT_TRUE(bot.links[8].renderModel.empty());
    EXPECT_TRUE(references.links[8].visual.empty());
}

TEST(UrdfLoading, MobileBase) {
    UrdfMeshReferences references;
    tarvo::Error error;
    const BotPrefab bot = Load(kFixtures / "mobile_base/urdf/mobile_base.urdf", references, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ASSERT_EQ(bot.links.size(), 5u);
    const int chassis = LinkIndex(bot, "chassis");
    const int left = LinkIndex(bot, "left_wheel");
    const int right = LinkIndex(bot, "right_wheel");
    const int caster = LinkIndex(bot, "caster");
    const int lidar = LinkIndex(bot, "lidar");
    EXPECT_EQ(chassis, 0);
    // Depth first in joint order.
    EXPECT_EQ(std::vector<int>({left, right, caster, lidar}), std::vector<int>({1, 2, 3, 4}));
    EXPECT_EQ(bot.joints[left].type, tarvo::ArticulatedJointType::Revolute);
    // A joint that turns without end is Revolute with no limit value at all. A zero vector here
    // would instead read as a limit at angle zero.
    EXPECT_FALSE(bot.joints[left].minLimit.has_value());
    EXPECT_FALSE(bot.joints[right].maxLimit.has_value());
    EXPECT_EQ(bot.joints[caster].type, tarvo::ArticulatedJointType::Hard);
    EXPECT_EQ(bot.joints[lidar].type, tarvo::ArticulatedJointType::Hard);
    const fs::path meshes = fs::canonical(kFixtures / "mobile_base/meshes");
    // Both wheels use a file called "wheel.dae", in different folders. The resolved path must keep
    // the folder, or one wheel would show the other's mesh.
    EXPECT_EQ(bot.links[left].renderModel, (meshes / "left/wheel.dae").string());
    EXPECT_EQ(bot.links[right].renderModel, (meshes / "right/wheel.dae").string());
    EXPECT_EQ(bot.links[right].shape, (meshes / "right/wheel.dae").string());
    // The collision shape and the render model resolve separately: the same link uses an .h5 file
    // for one and an .obj file for the other.
    EXPECT_EQ(bot.links[chassis].shape, (meshes / "chassis.tarvo.h5").string());
    EXPECT_EQ(bot.links[chassis].renderModel, (meshes / "chassis.obj").string());
    // The caster's spheres name no file; the lidar's visual is missing on disk but its text is kept.
    EXPECT_TRUE(bot.links[caster].renderModel.empty() && bot.links[caster].shape.empty());
    EXPECT_TRUE(references.links[caster].visual.empty());
    EXPECT_EQ(references.links[caster].visualPrimitive.kind, UrdfPrimitiveKind::Sphere);
    EXPECT_EQ(references.links[caster].collisionPrimitive.kind, UrdfPrimitiveKind::Sphere);
    EXPECT_TRUE(bot.links[lidar].renderModel.empty());
    EXPECT_EQ(references.links[lidar].visual, "../meshes/lidar.dae");
    EXPECT_EQ(bot.links[lidar].shape, (meshes / "lidar.stl").string());
    // A quarter turn about x has sin(45 degrees) = sqrt(0.5) as its x component. The absolute
    // value is taken because a quaternion and its negative are the same rotation.
    EXPECT_NEAR(std::fabs(bot.links[left].renderModelRotation.x), std::sqrt(0.5f), 1e-6f);
}

class UrdfHostileTest : public tarvo::testing::LogCaptureTest {
protected:
    // The log capture starts before the folder is made and, in TearDown, ends after it is removed,
    // so the base class encloses everything done here.
    void SetUp() override {
        LogCaptureTest::SetUp();
        char pattern[] = "/tmp/ordwin_urdf_XXXXXX";
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test goes on
        // without its folder.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        _folder = pattern;
        fs::create_directories(_folder / "outside");
        fs::create_directories(_folder / "ws/pkg/urdf");
        fs::create_directories(_folder / "ws/pkg/meshes");
        std::ofstream(_folder / "outside/leak.stl") << "solid leak\nendsolid leak\n";
        std::ofstream(_folder / "ws/pkg/meshes/ok.stl") << "solid ok\nendsolid ok\n";
        std::ofstream(_folder / "ws/pkg/package.xml") << "<package><name>pkg</name></package>";
    }
    void TearDown() override {
        fs::remove_all(_folder);
        LogCaptureTest::TearDown();
    }

    // There is one robot file per test: each call replaces the text of the one before, so a load
    // must be finished before the next Write. Binary mode keeps the bytes as given, which matters
    // for names that are not valid UTF-8. The returned path is also the one expected inside error
    // messages.
    fs::path Write(const std::string& text) {
        const fs::path path = _folder / "ws/pkg/urdf/robot.urdf";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        return path;
    }
    static std::string Robot(const std::string& body) { return "<robot name=\"r\">" + body + "</robot>"; }
    // Names and inner text go in without escaping. Tests depend on this to get markup to the
    // parser, such as "&#10;" in a joint name or an entity reference inside a link.
    static std::string Link(const std::string& name, const std::string& inner = "") {
        return "<link name=\"" + name + "\">" + inner + "</link>";
    }
    // The type is always "fixed"; tests that need another type write the joint element out by
    // hand.
    static std::string Joint(const std::string& name, const std::string& parent, const std::string& child,
                             const std::string& inner = "") {
        return "<joint name=\"" + name + "\" type=\"fixed\"><parent link=\"" + parent + "\"/><child link=\"" + child +
               "\"/>" + inner + "</joint>";
    }
    static std::string VisualMesh(const std::string& filename) {
        return "<visual><geometry><mesh filename=\"" + filename + "\"/></geometry></visual>";
    }

    fs::path _folder;
};

// Boxes, cylinders and spheres are described by their sizes, placed by their origins and coloured
// by the visual's material (its own colour or the robot's material it names); a geometry that
// cannot be imported is a warning naming the link, and the rest of the robot still loads.
TEST_F(UrdfHostileTest, ShapesAreDescribedAndWhatCannotBeImportedIsWarned) {
    // Wraps a geometry in a visual or collision element. `extra` holds what belongs beside the
    // geometry, the origin and the material.
    const auto geometry = [](const char* kind, const std::string& inner, const std::string& extra = "") {
        return std::string("<") + kind + ">" + extra + "<geometry>" + inner + "</geometry></" + kind + ">";
    };
    // Link "a" is the root and the others hang from it on fixed joints, so the robot stays valid
    // whatever becomes of their geometry. Links a to c hold a box, a cylinder and a sphere. Link d
    // has an unsupported kind and a box with a zero side, e has an empty geometry, f a mesh with a
    // named material, and g sizes beyond the upper and the lower bound.
    const std::string text =
        Robot(R"(<material name="blue"><color rgba="0 0 1 1"/></material>)" +
              Link("a", geometry("visual", R"(<box size="0.1 0.2 0.3"/>)",
                                 R"(<origin xyz="0 0 0.5"/><material name="red"><color rgba="1 0 0 1"/></material>)") +
                            geometry("collision", R"(<box size="0.1 0.2 0.3"/>)", R"(<origin xyz="0 0 0.25"/>)")) +
              Link("b", geometry("visual", R"(<cylinder radius="0.05" length="0.4"/>)", R"(<material name="blue"/>)") +
                            geometry("collision", R"(<cylinder radius="0.05" length="0.4"/>)")) +
              Link("c", geometry("visual", R"(<sphere radius="0.1"/>)") +
                            geometry("collision", R"(<sphere radius="0.1"/>)")) +
              Link("d", geometry("visual", R"(<capsule radius="0.1" length="0.2"/>)") +
                            geometry("collision", R"(<box size="0 1 1"/>)")) +
              Link("e", "<visual><geometry/></visual>") +
              Link("f", geometry("visual", R"(<mesh filename="../meshes/ok.stl"/>)", R"(<material name="blue"/>)")) +
              Link("g", geometry("visual", R"(<box size="1e30 1 1"/>)") +
                            geometry("collision", R"(<sphere radius="1e-30"/>)")) +
              Joint("ab", "a", "b") + Joint("ac", "a", "c") + Joint("ad", "a", "d") + Joint("ae", "a", "e") +
              Joint("af", "a", "f") + Joint("ag", "a", "g"));
    UrdfMeshReferences references;
    tarvo::Error error;
    const BotPrefab bot = Load(Write(text), references, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // All seven links are present: a geometry that cannot be imported costs the link its shape,
    // not its place in the bot.
    ASSERT_EQ(references.links.size(), 7u);

    const UrdfLinkMeshReference& a = references.links[0];
    EXPECT_EQ(a.visualPrimitive.kind, UrdfPrimitiveKind::Box);
    // What `size` holds depends on the kind: three edge lengths for a box, radius then length for
    // a cylinder, the radius alone in element 0 for a sphere.
    EXPECT_EQ(a.visualPrimitive.size, (tarvo::NdArray<float, 3>{0.1f, 0.2f, 0.3f}));
    EXPECT_EQ(a.visualPrimitive.color, (tarvo::NdArray<float, 4>{1.0f, 0.0f, 0.0f, 1.0f}));
    EXPECT_FALSE(a.collisionPrimitive.color.has_value()) << "a collision geometry has no colour";
    // A primitive names no file, so the mesh text and both resolved paths stay empty. The origins
    // still reach the bot, each into its own field: 0.5 for the visual and 0.25 for the collision.
    EXPECT_TRUE(a.visual.empty() && bot.links[0].renderModel.empty() && bot.links[0].shape.empty());
    EXPECT_FLOAT_EQ(bot.links[0].renderModelTranslation[2], 0.5f);
    EXPECT_FLOAT_EQ(bot.links[0].shapeTranslation[2], 0.25f);
    const UrdfLinkMeshReference& b = references.links[LinkIndex(bot, "b")];
    EXPECT_EQ(b.visualPrimitive.kind, UrdfPrimitiveKind::Cylinder);
    // Radius 0.05, then length 0.4; the third element is unused and stays zero.
    EXPECT_EQ(b.collisionPrimitive.size, (tarvo::NdArray<float, 3>{0.05f, 0.4f, 0.0f}));
    EXPECT_EQ(b.visualPrimitive.color, (tarvo::NdArray<float, 4>{0.0f, 0.0f, 1.0f, 1.0f})) << "the robot's material";
    const UrdfLinkMeshReference& c = references.links[LinkIndex(bot, "c")];
    EXPECT_EQ(c.visualPrimitive.kind, UrdfPrimitiveKind::Sphere);
    EXPECT_FLOAT_EQ(c.visualPrimitive.size[0], 0.1f);
    EXPECT_FALSE(c.visualPrimitive.color.has_value());
    for (const UrdfLinkMeshReference* link : {&a, &b, &c}) {
        EXPECT_TRUE(link->warnings.empty());
    }
    const UrdfLinkMeshReference& d = references.links[LinkIndex(bot, "d")];
    // Kind None is how a reader of the references sees that there is no shape to build; the reason
    // is in the warnings.
    EXPECT_EQ(d.visualPrimitive.kind, UrdfPrimitiveKind::None);
    EXPECT_EQ(d.collisionPrimitive.kind, UrdfPrimitiveKind::None);
    // The link's warnings are in a fixed order, the visual's before the collision's, and quote the
    // sizes as the file writes them.
    EXPECT_EQ(d.warnings,
              (std::vector<std::string>{
                  "URDF link 'd': visual geometry 'capsule' cannot be imported.",
                  "URDF link 'd': collision box of size '0 1 1' cannot be imported; its sizes must be positive."}));
    EXPECT_EQ(references.links[LinkIndex(bot, "e")].warnings,
              (std::vector<std::string>{"URDF link 'e': its visual has no geometry and cannot be imported."}));
    // The link keeps its visual's colour, a mesh's as a shape's.
    EXPECT_EQ(bot.links[0].color, (tarvo::NdArray<float, 4>{1.0f, 0.0f, 0.0f, 1.0f}));
    // A mesh link takes its colour by the same path as a shape: "blue" is defined at the robot's
    // top and only named here, and comes out as 0 0 1 1.
    const BotLinkPrefab& f = bot.links[LinkIndex(bot, "f")];
    EXPECT_FALSE(f.renderModel.empty());
    EXPECT_EQ(f.color, (tarvo::NdArray<float, 4>{0.0f, 0.0f, 1.0f, 1.0f}));
    EXPECT_FALSE(bot.links[LinkIndex(bot, "c")].color.has_value());
    // Sizes no robot part has are corrupt, not shapes to tessellate.
    const UrdfLinkMeshReference& g = references.links[LinkIndex(bot, "g")];
    EXPECT_EQ(g.visualPrimitive.kind, UrdfPrimitiveKind::None);
    EXPECT_EQ(g.collisionPrimitive.kind, UrdfPrimitiveKind::None);
    // The two sizes fail at opposite ends of one range: 1e30 is above 1e6 and 1e-30 is below 1e-6.
    // Both are positive, so they get the range message and not the "must be positive" one that
    // link d's zero side gets.
    EXPECT_EQ(g.warnings, (std::vector<std::string>{
                              "URDF link 'g': visual box of size '1e30 1 1' cannot be imported; its sizes must be "
                              "at least 1e-06 m and less than 1e+06 m.",
                              "URDF link 'g': collision sphere of radius '1e-30' cannot be imported; its sizes must "
                              "be at least 1e-06 m and less than 1e+06 m."}));
}

// A link's several visual and collision elements are all read: shapes after the role's first
// model join it as parts, placed in its frame and with their own colours; a visual mesh beside it,
// or a visual shape beside a first mesh, is warned about naming the link. Every collision is one
// of the link's colliders, a shape beside a mesh among them, each placed by its own origin.
TEST_F(UrdfHostileTest, EveryVisualAndCollisionElementOfALinkIsRead) {
    // The first visual, a red box 1 m up, sets the frame of the link's model. The sphere after it
    // is 2 m along y at the same height and turned a quarter turn about z. The third visual is a
    // mesh, which cannot join. The collisions are a mesh followed by a cylinder.
    const std::string text = Robot(
        Link("a", R"(<visual><origin xyz="0 0 1"/><geometry><box size="1 1 1"/></geometry>
                     <material name="red"><color rgba="1 0 0 1"/></material></visual>
                   <visual><origin xyz="0 2 1" rpy="0 0 1.5707963267948966"/><geometry><sphere radius="0.5"/></geometry>
                     <material name="green"><color rgba="0 1 0 1"/></material></visual>
                   <visual><geometry><mesh filename="../meshes/ok.stl"/></geometry></visual>
                   <collision><geometry><mesh filename="../meshes/ok.stl"/></geometry></collision>
                   <collision><geometry><cylinder radius="0.1" length="0.2"/></geometry></collision>)"));
    UrdfMeshReferences references;
    tarvo::Error error;
    const BotPrefab bot = Load(Write(text), references, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const UrdfLinkMeshReference& a = references.links.at(0);
    ASSERT_EQ(a.visualPrimitive.kind, UrdfPrimitiveKind::Box);
    // `parts` holds what follows the first shape, not the first shape itself. One entry therefore
    // means that the sphere joined and the mesh did not.
    ASSERT_EQ(a.visualPrimitive.parts.size(), 1u);
    const UrdfPrimitivePart& sphere = a.visualPrimitive.parts[0];
    EXPECT_EQ(sphere.shape.kind, UrdfPrimitiveKind::Sphere);
    EXPECT_EQ(sphere.shape.color, (tarvo::NdArray<float, 4>{0.0f, 1.0f, 0.0f, 1.0f}));
    EXPECT_EQ(a.visualPrimitive.color, (tarvo::NdArray<float, 4>{1.0f, 0.0f, 0.0f, 1.0f}));
    // The part's placement is the sphere's origin seen from the box's: (0, 2, 1) less (0, 0, 1)
    // gives (0, 2, 0), as the box is not turned. The link's own frame would give a height of 1
    // instead of 0.
    EXPECT_NEAR(sphere.placement.translation[1], 2.0f, 1e-6f) << "in the first box's frame, 1 m up";
    EXPECT_NEAR(sphere.placement.translation[2], 0.0f, 1e-6f);
    EXPECT_NEAR(sphere.placement.rotation.z, std::sqrt(0.5f), 1e-6f);
    EXPECT_FALSE(bot.links[0].shape.empty()) << "the first collision, a mesh";
    // The collision primitive describes the first collision only, and that is a mesh. The cylinder
    // after it is found in the colliders below.
    EXPECT_EQ(a.collisionPrimitive.kind, UrdfPrimitiveKind::None);
    EXPECT_EQ(a.warnings, (std::vector<std::string>{
                              "URDF link 'a': visual mesh '../meshes/ok.stl' cannot be imported beside its first "
                              "visual; only shapes join into one model."}));
    const std::vector<BotCollider>& colliders = bot.links[0].urdfColliders;
    // The colliders follow the file's order and include the first collision, so the mesh appears
    // both as the link's shape and as collider 0, with the same resolved path.
    ASSERT_EQ(colliders.size(), 2u);
    EXPECT_EQ(colliders[0].kind, BotColliderKind::Mesh);
    EXPECT_EQ(colliders[0].mesh, bot.links[0].shape);
    EXPECT_EQ(colliders[1].kind, BotColliderKind::Cylinder);
    EXPECT_EQ(colliders[1].size, (tarvo::NdArray<float, 3>{0.1f, 0.2f, 0.0f}));
}

// A material resolves by name wherever the robot defines it: at the top (which holds over a later
// definition of the same name) or inline in any link's visual, before or after the link that names
// it. A name defined nowhere leaves the link uncoloured with one warning naming the link.
TEST_F(UrdfHostileTest, MaterialsResolveByNameWhereverTheyAreDefined) {
    // Makes a visual with a unit box around the given material, so the links differ only in how
    // they define or name it.
    const auto visual = [](const std::string& material) {
        return "<visual><geometry><box size=\"1 1 1\"/></geometry>" + material + "</visual>";
    };
    // "early" names a material that is not defined until the fourth link, so definitions have to
    // be gathered from the whole robot before any name is looked up. "redefines" gives "top" a red
    // of its own: it keeps that red itself, while "names_top" still gets the green from the
    // robot's top.
    const std::string text = Robot(
        "<material name=\"top\"><color rgba=\"0 1 0 1\"/></material>" +
        Link("early", visual("<material name=\"later\"/>")) +
        Link("redefines", visual("<material name=\"top\"><color rgba=\"1 0 0 1\"/></material>")) +
        Link("names_top", visual("<material name=\"top\"/>")) +
        Link("defines", visual("<material name=\"later\"><color rgba=\"0 0 1 0.5\"/></material>")) +
        Link("lost", visual("<material name=\"nowhere\"/>")) + Joint("j1", "early", "redefines") +
        Joint("j2", "early", "names_top") + Joint("j3", "early", "defines") + Joint("j4", "early", "lost"));
    UrdfMeshReferences references;
    tarvo::Error error;
    const BotPrefab bot = Load(Write(text), references, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    using Color = tarvo::NdArray<float, 4>;
    const struct {
        const char* link;
        // nullopt stands for a link left without a colour and also selects the branch below that
        // expects the warning.
        std::optional<Color> color;
    } cases[] = {
        {"early", Color{0, 0, 1, 0.5f}}, {"redefines", Color{1, 0, 0, 1}}, {"names_top", Color{0, 1, 0, 1}},
        {"defines", Color{0, 0, 1, 0.5f}}, {"lost", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        const int i = LinkIndex(bot, c.link);
        // LinkIndex gives -1 for a missing link, which must not reach the indexing below.
        ASSERT_GE(i, 0);
        EXPECT_EQ(bot.links[i].color, c.color);
        const std::vector<std::string>& warnings = references.links[i].warnings;
        if (c.color.has_value()) {
            // GoogleTest evaluates the streamed part only when the check fails, and then the list
            // is not empty, so front() is valid.
            EXPECT_TRUE(warnings.empty()) << warnings.front();
        } else {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0], "URDF link 'lost': material 'nowhere' is defined nowhere in the robot; the default "
                                   "colour is used.");
        }
    }
}

TEST_F(UrdfHostileTest, RefusedWithAReason) {
    // Two links with no joint between them. Rows that add no joint reaching both are robots with
    // more than one root, which the "several roots" row uses on its own.
    const std::string ab = Link("a") + Link("b");
    // The two cycle rows differ in what could find them. With a to b and b to a, no link is left
    // to be the root. With b and c in a ring beside "a", there is exactly one root, so counting
    // roots is not enough: the links that cannot be reached from it have to be noticed.
    const struct {
        const char* label;
        // Numbers are refused for what they become as well as for how they are written: 1e40 is a
        // valid decimal but above the largest float, about 3.4e38, so it counts as not finite,
        // like "inf". "0x" starts with a digit, so the whole word must be a number and not just
        // its beginning.
        std::string text;
        // A fragment to search for and not the full text, since the message also carries the
        // file's path.
        const char* message;
    } cases[] = {
        {"not xml", "<robot name=\"r\"><link name=\"a\">", "not well-formed XML"},
        {"no robot", "<model name=\"r\"><link name=\"a\"/></model>", "no robot element"},
        {"robot without a name", "<robot>" + Link("a") + "</robot>", "robot has no name"},
        {"no link", Robot(""), "no link"},
        {"missing link", Robot(ab + Joint("j", "a", "c")), "link that does not exist"},
        {"two parents", Robot(ab + Link("c") + Joint("j1", "a", "c") + Joint("j2", "b", "c")), "two parent joints"},
        {"cycle", Robot(ab + Joint("j1", "a", "b") + Joint("j2", "b", "a")), "cycle"},
        {"cycle beside a root", Robot(ab + Link("c") + Joint("j1", "b", "c") + Joint("j2", "c", "b")), "cycle"},
        {"several roots", Robot(ab), "several root links"},
        {"duplicate link", Robot(Link("a") + Link("a")), "two links alike"},
        {"duplicate joint", Robot(ab + Link("c") + Joint("j", "a", "b") + Joint("j", "a", "c")), "two joints alike"},
        {"nan", Robot(ab + Joint("j", "a", "b", "<origin xyz=\"0 nan 0\"/>")), "not finite"},
        {"inf", Robot(Link("a", "<inertial><mass value=\"inf\"/></inertial>")), "not finite"},
        {"overflow", Robot(Link("a", "<inertial><mass value=\"1e40\"/></inertial>")), "not finite"},
        {"garbage number", Robot(ab + Joint("j", "a", "b", "<origin xyz=\"0 0x 0\"/>")), "not finite"},
        {"negative mass", Robot(Link("a", "<inertial><mass value=\"-1\"/></inertial>")), "negative mass"},
        {"unknown joint type",
         Robot(ab + "<joint name=\"j\" type=\"ball\"><parent link=\"a\"/><child link=\"b\"/></joint>"),
         "unknown type"},
        {"zero axis",
         Robot(ab + "<joint name=\"j\" type=\"revolute\"><parent link=\"a\"/><child link=\"b\"/>"
                    "<axis xyz=\"0 0 0\"/></joint>"),
         "axis of zero length"},
        {"robot name of 201 bytes", "<robot name=\"" + std::string(201, 'r') + "\">" + Link("a") + "</robot>",
         "Robot name is longer than 200 bytes."},
        {"link name of 201 bytes", Robot(Link(std::string(201, 'l'))), "Link name is longer than 200 bytes."},
        {"link name of 4,000 bytes", Robot(ab + Link(std::string(4000, 'l')) + Joint("j", "a", "b") +
                                           Joint("k", "b", std::string(4000, 'l'))),
         "Link name is longer than 200 bytes."},
        {"billion laughs",
         "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 \"&lol;&lol;&lol;&lol;\">]>" +
             Robot(Link("&lol2;")),
         "DOCTYPE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        UrdfMeshReferences references;
        tarvo::Error error;
        // The path is kept because the error text must contain it.
        const fs::path file = Write(c.text);
        // The returned bot is ignored: for a refused file only the error counts.
        Load(file, references, error);
        ASSERT_FALSE(error.IsOK());
        EXPECT_NE(std::string(error.GetMessage()).find(c.message), std::string::npos) << error.GetMessage();
        // The error's own text names the file, not only the log line.
        EXPECT_NE(std::string(error.GetMessage()).find("In '" + file.string() + "'"), std::string::npos)
            << error.GetMessage();
    }
    // And what it refuses: the joint and the link it misses.
    UrdfMeshReferences missingReferences;
    tarvo::Error missing;
    Load(Write(Robot(ab + Joint("j", "a", "c"))), missingReferences, missing);
    // The fragment runs to the final full stop, so it pins the joint's name and the missing child
    // together.
    EXPECT_NE(std::string(missing.GetMessage()).find(": j (child 'c')."), std::string::npos) << missing.GetMessage();
    // Names of 200 bytes are read.
    UrdfMeshReferences references;
    tarvo::Error error;
    // With the 201-byte rows above, this fixes the bound as inclusive for the robot's name and for
    // a link's: 200 bytes are read, 201 refused.
    const BotPrefab bot = Load(Write("<robot name=\"" + std::string(200, 'r') + "\">" + Link(std::string(200, 'l')) +
                                     "</robot>"),
                               references, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    ASSERT_EQ(bot.links.size(), 1u);
    EXPECT_EQ(bot.links[0].name.size(), 200u);
}

// Each block writes one file just beyond a limit, far beyond it or exactly at it, and looks for
// the message of that limit. The references object is shared because nothing here reads it.
TEST_F(UrdfHostileTest, SizeAndDepthLimits) {
    UrdfMeshReferences references;
    {
        std::string nested;
        // Every element opened is closed again, so the text is well-formed XML and can be refused
        // only for its depth.
        for (int i = 0; i < 1000; ++i) {
            nested += "<a>";
        }
        for (int i = 0; i < 1000; ++i) {
            nested += "</a>";
        }
        tarvo::Error error;
        Load(Write(Robot(Link("x") + nested)), references, error);
        ASSERT_FALSE(error.IsOK());
        EXPECT_NE(std::string(error.GetMessage()).find("too deeply"), std::string::npos);
    }
    {
        // The deepest nesting still read, counting the robot and its link.
        std::string nested;
        // The robot is level 1 and the link level 2, which leaves kUrdfMaxDepth - 2 levels for the
        // nested elements.
        for (int i = 0; i < kUrdfMaxDepth - 2; ++i) {
            nested += "<a>";
        }
        for (int i = 0; i < kUrdfMaxDepth - 2; ++i) {
            nested += "</a>";
        }
        tarvo::Error error;
        Load(Write(Robot(Link("x", nested))), references, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        tarvo::Error deeper;
        // One more element around the same nesting makes the depth kUrdfMaxDepth + 1, the first
        // that is refused. With the load above, the two pin the limit from both sides.
        Load(Write(Robot(Link("x", "<b>" + nested + "</b>"))), references, deeper);
        EXPECT_NE(std::string(deeper.GetMessage()).find("too deeply"), std::string::npos) << deeper.GetMessage();
    }
    {
        std::string links;
        // These links have no joints, so the robot also has 100,000 roots. Expecting "too many
        // links" requires the count to be checked before the tree is examined.
        for (int i = 0; i < 100000; ++i) {
            links += "<link name=\"l" + std::to_string(i) + "\"/>";
        }
        tarvo::Error error;
        Load(Write(Robot(links)), references, error);
        ASSERT_FALSE(error.IsOK());
        EXPECT_NE(std::string(error.GetMessage()).find("too many links"), std::string::npos);
    }
    {
        // A long chain at the limit is read without deep recursion.
        std::string chain = Link("l0");
        // Each link hangs from the one before it, so the tree is 5,000 levels deep although the
        // XML is only a few levels deep: the depth limit on elements does not apply here.
        for (int i = 1; i < 5000; ++i) {
            chain += Link("l" + std::to_string(i)) +
                     Joint("j" + std::to_string(i), "l" + std::to_string(i - 1), "l" + std::to_string(i));
        }
        tarvo::Error error;
        const BotPrefab bot = Load(Write(Robot(chain)), references, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        EXPECT_EQ(bot.links.size(), 5000u);
        // Links are numbered from 0, so the last is 4999 and its parent 4998: the order of the
        // chain is kept to its end.
        EXPECT_EQ(bot.links.back().parentLink, 4998);
    }
    {
        const fs::path path = Write("");
        // Growing the empty file gives it 65 MiB of zero bytes, which are not XML. The expected
        // message is about size, so the size has to be checked before the content is parsed.
        fs::resize_file(path, 65ull * 1024 * 1024);
        tarvo::Error error;
        Load(path, references, error);
        ASSERT_FALSE(error.IsOK());
        EXPECT_NE(std::string(error.GetMessage()).find("larger than 64 MiB"), std::string::npos);
    }
}

TEST_F(UrdfHostileTest, ReferencesLeavingThePackageStayUnresolved) {
    // The link lies inside the package and its target outside, so checking the written path is not
    // enough; the path has to be followed to the real file. "folder.stl" is a directory with a
    // mesh's extension and "notes.txt" a real file without one.
    fs::create_symlink(_folder / "outside/leak.stl", _folder / "ws/pkg/meshes/link.stl");
    fs::create_directories(_folder / "ws/pkg/meshes/folder.stl");
    std::ofstream(_folder / "ws/pkg/meshes/notes.txt") << "text";
    const struct {
        const char* reference;
        bool resolves;
    } cases[] = {
        {"package://pkg/meshes/ok.stl", true},
        {"../meshes/ok.stl", true},
        {"package://pkg/../../etc/passwd", false},
        {"package://pkg/../../outside/leak.stl", false},
        {"package://pkg/meshes/link.stl", false},
        {"../../outside/leak.stl", false},
        {"../../../etc/passwd", false},
        {"/etc/passwd", false},
        {"file:///etc/passwd", false},
        {"package://pkg/meshes/folder.stl", false},
        {"package://pkg/meshes/notes.txt", false},
        {"package://other/meshes/ok.stl", false},
        {"package://pkg/meshes/absent.stl", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reference);
        UrdfMeshReferences references;
        tarvo::Error error;
        const BotPrefab bot = Load(Write(Robot(Link("a", VisualMesh(c.reference)))), references, error);
        // A reference that does not resolve is no error: the robot loads without that mesh.
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        ASSERT_EQ(references.links.size(), 1u);
        // The text is kept as written even where nothing resolves; an empty render model is what
        // marks the failure.
        EXPECT_EQ(references.links[0].visual, c.reference);
        EXPECT_EQ(!bot.links[0].renderModel.empty(), c.resolves) << bot.links[0].renderModel;
    }
    // The absolute form of a file inside the URDF's parent folder is accepted.
    UrdfMeshReferences references;
    tarvo::Error error;
    const std::string absolute = (_folder / "ws/pkg/meshes/ok.stl").string();
    const BotPrefab bot = Load(Write(Robot(Link("a", VisualMesh("file://" + absolute)))), references, error);
    EXPECT_EQ(bot.links[0].renderModel, fs::canonical(absolute).string());
}

// Whether a mesh outside the folder the loader may read exists is never told: each reference that
// leaves the folder (as written, by "..", or through a link inside the folder, dangling or not)
// gets the same Warning, byte for byte, with its file there and with it gone; one inside the
// folder whose file is gone is "not found" there.
TEST_F(UrdfHostileTest, AMeshOutsideTheFolderGetsOneWarningWhetherItsFileExistsOrNot) {
    // Only the path is fixed here. The loop below makes and removes the file, so the links to it
    // dangle whenever it is gone.
    const std::string secret = (_folder / "outside/secret.stl").string();
    fs::create_symlink(secret, _folder / "ws/pkg/meshes/door.stl");
    fs::create_directory_symlink(_folder / "outside", _folder / "ws/pkg/meshes/out");
    // A relative target is read from the folder that holds the link: three levels up from
    // ws/pkg/meshes is the test's folder, where "outside" lies.
    fs::create_symlink("../../../outside/secret.stl", _folder / "ws/pkg/meshes/relative.stl");
    // The URDF is in ws/pkg/urdf, so the folder above its own, the bound for meshes not named
    // through a package, is ws/pkg.
    const std::string bound = (_folder / "ws/pkg").string();
    // Starts with the quote that closes the reference, so the full warning is the fixed beginning,
    // the reference and this text.
    const std::string outside = "' lies outside the folder above the URDF's folder, '" + bound +
                                "', where meshes outside packages are read from: it is not read.";
    const struct {
        std::string reference;
        std::string file; // made for the first load, removed for the second
        // The warning's ending. It also tells the rows apart: the one with "not found" in it lies
        // inside the folder.
        std::string after;
    } cases[] = {
        {"file://" + secret, secret, outside},
        {secret, secret, outside},
        {"../../../outside/secret.stl", secret, outside},
        {"../meshes/door.stl", secret, outside},
        {"../meshes/relative.stl", secret, outside},
        {"../meshes/out/secret.stl", secret, outside},
        {"file:///etc/passwd", "", outside},
        {"../meshes/secret.stl", (_folder / "ws/pkg/meshes/secret.stl").string(),
         "' was not found inside the folder above the URDF's folder, '" + bound + "'."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reference);
        std::vector<std::string> warned;
        // The file is present for the first load and gone for the second, so warned[0] and
        // warned[1] keep that order, and each row leaves the disk without the file for the next.
        for (const bool present : {true, false}) {
            if (c.file.empty()) {
                // A file the test cannot make or remove: /etc/passwd is there.
            } else if (present) {
                std::ofstream(c.file) << "solid s\nendsolid s\n";
            } else {
                fs::remove(c.file);
            }
            // The captured log grows over all loads of the test, so the warnings of this load are
            // those beyond the earlier count.
            const size_t before = Texts(tarvo::LogChannel::Warning).size();
            UrdfMeshReferences references;
            tarvo::Error error;
            const BotPrefab bot = Load(Write(Robot(Link("a", VisualMesh(c.reference)))), references, error);
            ASSERT_TRUE(error.IsOK()) << error.GetMessage();
            const bool inside = c.after.find("not found") != std::string::npos;
            // The mesh resolves in just one of the four combinations: inside the folder and
            // present. For a reference that leaves the folder, the file's presence must not change
            // the result.
            EXPECT_EQ(bot.links[0].renderModel.empty(), !(inside && present));
            const std::vector<std::string> all = Texts(tarvo::LogChannel::Warning);
            // Only a single new warning is kept as text; none or several become an empty string,
            // which then cannot equal the full warning expected below.
            warned.push_back(all.size() == before + 1 ? all.back() : "");
        }
        if (c.after.find("not found") != std::string::npos) {
            EXPECT_EQ(warned[0], "") << "the file inside the folder is read";
            EXPECT_EQ(warned[1], "URDF link 'a': visual mesh '" + c.reference + c.after);
        } else {
            EXPECT_EQ(warned[0], "URDF link 'a': visual mesh '" + c.reference + c.after);
            // This comparison is the point of the test: with the file there and with it gone, the
            // two warnings are the same.
            EXPECT_EQ(warned[1], warned[0]);
        }
    }
}

// A tetrahedron's four corners, the first at x0, as OBJ text whose first coordinate is the word
// `x0` as written.
std::string ObjTetrahedron(const std::string& x0) {
    // The word goes in as given, so text that is no number can reach the OBJ reader. OBJ counts
    // corners from 1, so "f 1 3 2" is the triangle 0 2 1 of the two variants below.
    return "v " + x0 + " 0 0\nv 0.05 0 0\nv 0 0.05 0\nv 0 0 0.05\nf 1 3 2\nf 1 2 4\nf 1 4 3\nf 2 3 4\n";
}

// The same as COLLADA, its first position NaN.
std::string ColladaTetrahedronWithNaN() {
    // Twelve floats at a stride of 3 make the four corners, and the single input at offset 0 makes
    // the twelve indices four triangles. Apart from the NaN the mesh is complete, so the
    // coordinate is what there is to refuse.
    return R"(<?xml version="1.0" encoding="utf-8"?>
<COLLADA xmlns="http://www.collada.org/2005/11/COLLADASchema" version="1.4.1">
  <library_geometries><geometry id="g"><mesh>
    <source id="g-pos"><float_array id="pa" count="12">NaN 0 0 0.05 0 0 0 0.05 0 0 0 0.05</float_array>
      <technique_common><accessor source="#pa" count="4" stride="3"/></technique_common></source>
    <vertices id="g-vtx"><input semantic="POSITION" source="#g-pos"/></vertices>
    <triangles count="4"><input semantic="VERTEX" source="#g-vtx" offset="0"/><p>0 2 1 0 1 3 0 3 2 1 2 3</p></triangles>
  </mesh></geometry></library_geometries>
</COLLADA>)";
}

// The same as a GLB, its first position NaN.
std::string GlbTetrahedronWithNaN() {
    // A GLB stores its floats in binary, so the NaN is passed as a value here and not as a word.
    return tarvo::testing::GlbOfTriangles(
        {std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f, 0.05f, 0.0f, 0.0f, 0.0f, 0.05f, 0.0f, 0.0f, 0.0f, 0.05f},
        {0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3});
}

// What is wrong with a robot file is told with the file and the link: a name holding a control
// character (refused when the file is read), a primitive as large as the limit it must stay below
// and a mesh outside the folder meshes are read from (Warnings naming the link), and a link mesh
// whose coordinate is not a number or not finite (refused when the bot is made, naming the link and
// the mesh file).
TEST_F(UrdfHostileTest, EachMessageNamesWhatIsWrongTheFileAndTheLink) {
    // The same path that Write returns, needed before the table is built because the expected
    // messages contain it.
    const std::string urdf = (_folder / "ws/pkg/urdf/robot.urdf").string();
    const std::string meshes = (_folder / "ws/pkg/meshes").string();
    const std::string outside = (_folder / "outside/leak.stl").string();
    const auto collision = [](const std::string& geometry) {
        return "<collision><geometry>" + geometry + "</geometry></collision>";
    };
    // Refers to a file in the package's meshes folder as the link's collision, since the shape
    // file is what CreateBot's expected refusals are about.
    const auto mesh = [&](const std::string& file) { return collision("<mesh filename=\"../meshes/" + file + "\"/>"); };
    const struct {
        const char* what;
        // The tab is written raw and the line feed as "&#10;", and both must be caught in the name
        // as parsed. The messages show such bytes escaped: \t, \n and \xFF.
        std::string text;
        // A mesh file written beside the robot first, and its contents.
        const char* file;
        std::string contents;
        // The refusal of LoadBotPrefabFromUrdfFile, else the link's Warning, else CreateBot's refusal.
        std::string loadError;
        // The upper bound is exclusive: a length of exactly 1e6 is refused, as it is not less than
        // 1e+06.
        std::string warning;
        // "0x1p200" is a hexadecimal float that C's strtod accepts. Here it must be refused with
        // the same message as "abc", so the OBJ reader cannot simply take whatever strtod does.
        std::string createError;
    } cases[] = {
        {"a tab in a link name", Robot(Link("upper\tarm")), nullptr, "",
         "URDF link name holds a control character: a tab (U+0009), link 'upper\\tarm' in " + urdf, "", ""},
        {"a line feed in a joint name", Robot(Link("a") + Link("b") + Joint("j&#10;1", "a", "b")), nullptr, "",
         "URDF joint name holds a control character: a line feed (U+000A), joint 'j\\n1' in " + urdf, "", ""},
        {"a link name that is not UTF-8", Robot(Link("arm\xff")), nullptr, "",
         "URDF link name is not valid UTF-8: link 'arm\\xFF' in " + urdf, "", ""},
        {"a cylinder 1e6 m long", Robot(Link("a", collision(R"(<cylinder radius="0.05" length="1e6"/>)"))), nullptr,
         "", "",
         "URDF link 'a': collision cylinder of radius '0.05', length '1e6' cannot be imported; its sizes must be at "
         "least 1e-06 m and less than 1e+06 m.",
         ""},
        {"an absolute mesh path outside the folder",
         Robot(Link("a", collision("<mesh filename=\"" + outside + "\"/>"))), nullptr, "", "",
         "URDF link 'a': collision mesh '" + outside + "' lies outside the folder above the URDF's folder, '" +
             (_folder / "ws/pkg").string() + "', where meshes outside packages are read from: it is not read.",
         ""},
        {"an OBJ coordinate \"abc\"", Robot(Link("a", mesh("abc.obj"))), "abc.obj", ObjTetrahedron("abc"), "", "",
         "Link 'a': Link shape file is refused: " + meshes + "/abc.obj: OBJ mesh holds a coordinate that is not a "
                                                             "number."},
        {"an OBJ coordinate \"0x1p200\"", Robot(Link("a", mesh("hex.obj"))), "hex.obj", ObjTetrahedron("0x1p200"), "",
         "", "Link 'a': Link shape file is refused: " + meshes + "/hex.obj: OBJ mesh holds a coordinate that is not a "
                                                                 "number."},
        {"a COLLADA position NaN", Robot(Link("a", mesh("nan.dae"))), "nan.dae", ColladaTetrahedronWithNaN(), "", "",
         "Link 'a': Link shape file is refused: " + meshes + "/nan.dae: COLLADA mesh contains a non-finite "
                                                             "coordinate."},
        {"a glTF position NaN", Robot(Link("a", mesh("nan.glb"))), "nan.glb", GlbTetrahedronWithNaN(), "", "",
         "Link 'a': Link shape file is refused: " + meshes + "/nan.glb: glTF mesh contains a non-finite coordinate."},
    };
    // One context, scene and loader serve all rows. A row that makes a bot must therefore remove
    // it again before the next.
    tarvo::Context* context = tarvo::CreateContext(0);
    tarvo::Scene* scene = context->CreateScene("messages");
    std::unique_ptr<RoboticsContext> bots = CreateRoboticsContext();
    FileBotLoader loader;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.file != nullptr) {
            std::ofstream(_folder / "ws/pkg/meshes" / c.file, std::ios::binary | std::ios::trunc) << c.contents;
        }
        UrdfMeshReferences references;
        tarvo::Error error;
        const size_t before = Texts(tarvo::LogChannel::Warning).size();
        const BotPrefab bot = Load(Write(c.text), references, error);
        // An error that is OK has an empty message, so this one comparison covers both the rows
        // refused here and those that load.
        EXPECT_EQ(error.GetMessage(), c.loadError);
        // A refused file gives no bot to go on with, so the warning and creation checks do not
        // apply to it.
        if (!error.IsOK()) {
            continue;
        }
        const std::vector<std::string> logged = Texts(tarvo::LogChannel::Warning);
        const std::vector<std::string> warned(logged.begin() + std::ptrdiff_t(before), logged.end());
        // The whole list of new warnings is compared, so an additional one fails the row as much
        // as a missing one.
        EXPECT_EQ(warned, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
        // For these rows the warning is the end of the expectation. The mesh rows expect no
        // warning and go on: their files are found at load, and their contents are refused only
        // when the bot is made.
        if (!c.warning.empty() && c.createError.empty()) {
            continue;
        }
        tarvo::Error created;
        std::unique_ptr<Bot> made = bots->CreateBot(*scene, bot, loader, created);
        EXPECT_EQ(created.GetMessage(), c.createError);
        // The pointer and the error must agree: no bot with an error, a bot without one.
        EXPECT_EQ(made == nullptr, !c.createError.empty());
        if (made != nullptr) {
            bots->DestroyBot(*scene, made);
        }
    }
    // The robotics context goes before the tarvo context that owns the scene its bots were made
    // in, the reverse of the order of creation.
    DestroyRoboticsContext(bots);
    tarvo::DestroyContext(context);
}

TEST_F(UrdfHostileTest, RosPackagePathIsSearchedAfterTheFolders) {
    // "tools" lies under "share", which is beside "ws" and not above the URDF, so climbing from
    // the URDF's folder does not come upon it.
    fs::create_directories(_folder / "share/tools/meshes");
    std::ofstream(_folder / "share/tools/meshes/tool.stl") << "solid t\nendsolid t\n";
    const std::string text = Robot(Link("a", VisualMesh("package://tools/meshes/tool.stl")));
    UrdfMeshReferences references;
    {
        tarvo::Error error;
        const BotPrefab bot = Load(Write(text), references, error);
        // Without the variable the package is not found. This is what makes the second load prove
        // that the variable did it.
        EXPECT_TRUE(bot.links[0].renderModel.empty());
    }
    ::setenv("ROS_PACKAGE_PATH", ("relative:" + (_folder / "share").string()).c_str(), 1);
    tarvo::Error error;
    const BotPrefab bot = Load(Write(text), references, error);
    ::unsetenv("ROS_PACKAGE_PATH");
    // The relative entry comes first in the list and is passed over without ending the search; the
    // absolute one after it gives the mesh. The bot holds the resolved path, so the variable may
    // be unset by now.
    EXPECT_EQ(bot.links[0].renderModel, fs::canonical(_folder / "share/tools/meshes/tool.stl").string());
}

// A "package://" mesh whose package is found nowhere says where it was looked for, in order, and
// what ROS_PACKAGE_PATH gave; a second mesh of that package refers to the list (also when written
// "package:///", with an empty host); a package found without the file names the package's folder.
TEST_F(UrdfHostileTest, AnUnresolvedPackageListsTheFoldersSearchedAndRosPackagePath) {
    // Links a, b and d name the package "gone", which does not exist; c names the real package
    // "pkg" but a file it does not have. The order of the links matters, as only the first mention
    // of "gone" lists the folders.
    const std::string text = Robot(Link("a", VisualMesh("package://gone/meshes/a.stl")) +
                                   Link("b", VisualMesh("package://gone/meshes/b.stl")) +
                                   Link("c", VisualMesh("package://pkg/meshes/absent.stl")) +
                                   Link("d", VisualMesh("package:///gone/meshes/d.stl")) + Joint("ab", "a", "b") +
                                   Joint("ac", "a", "c") + Joint("ad", "a", "d"));
    std::string folders;
    // Builds the expected list by climbing from the URDF's folder to the root, both included:
    // ws/pkg/urdf, ws/pkg, ws, the test's folder, then its parents. The root is its own parent,
    // which ends the loop after the root has been added.
    for (fs::path at = _folder / "ws/pkg/urdf";; at = at.parent_path()) {
        folders += (folders.empty() ? "'" : ", '") + at.string() + "'";
        if (at == at.parent_path()) {
            break;
        }
    }
    const struct {
        // Null leaves the variable unset, which has its own wording in the message.
        const char* rosPackagePath;
        std::string then;
    } cases[] = {
        {nullptr, "; then ROS_PACKAGE_PATH, which is not set. Put the robot's files under a folder named 'gone', or "
                  "name its parent folder in ROS_PACKAGE_PATH."},
        {"relative:/opt/share", "; then the entries of ROS_PACKAGE_PATH, each itself and its 'gone' folder: "
                                "'relative' (not absolute: skipped), '/opt/share'."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rosPackagePath != nullptr ? c.rosPackagePath : "unset");
        // Unsets the variable when the loop's body is left, also when a failed assertion returns
        // from the test, so that it does not carry over into other tests.
        struct RestoredEnvironment {
            ~RestoredEnvironment() { ::unsetenv("ROS_PACKAGE_PATH"); }
        } restored;
        if (c.rosPackagePath != nullptr) {
            ::setenv("ROS_PACKAGE_PATH", c.rosPackagePath, 1);
        }
        const size_t before = Texts(tarvo::LogChannel::Warning).size();
        UrdfMeshReferences references;
        tarvo::Error error;
        Load(Write(text), references, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        const std::vector<std::string> all = Texts(tarvo::LogChannel::Warning);
        const std::vector<std::string> warnings(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        const std::vector<std::string> expected = {
            "URDF link 'a': visual mesh 'package://gone/meshes/a.stl' was not found: its package 'gone' was not "
            "found. Folders searched, in order, for one named 'gone' or holding a package.xml that names it: " +
                folders + c.then,
            "URDF link 'b': visual mesh 'package://gone/meshes/b.stl' was not found: its package 'gone' was not "
            "found (the folders searched as above).",
            "URDF link 'c': visual mesh 'package://pkg/meshes/absent.stl' was not found inside its package. The "
            "package 'pkg' is the folder '" + (_folder / "ws/pkg").string() + "'.",
            "URDF link 'd': visual mesh 'package:///gone/meshes/d.stl' was not found: its package 'gone' was not "
            "found (the folders searched as above).",
        };
        EXPECT_EQ(warnings, expected);
        // The description is also available on its own and must match the warning's text. It
        // reports ROS_PACKAGE_PATH, so it is called while the row's value is still set.
        EXPECT_EQ(DescribeUrdfPackageSearch(_folder / "ws/pkg/urdf", "gone"),
                  "Folders searched, in order, for one named 'gone' or holding a package.xml that names it: " +
                      folders + c.then);
    }
}

TEST_F(UrdfHostileTest, InertiaAndJointKinds) {
    // One child link for each kind of joint, all under "a". The limits differ on purpose: complete
    // on "s", huge on "c", a zero effort without a velocity on "r", and no limit element on "p"
    // and "f".
    const std::string text =
        Robot(Link("a", "<inertial><mass value=\"2\"/><inertia ixx=\"1\" ixy=\"0\" ixz=\"0\" iyy=\"1\" iyz=\"0\" "
                        "izz=\"-1\"/></inertial>") +
              Link("b") + Link("c") + Link("d") +
              "<joint name=\"p\" type=\"planar\"><parent link=\"a\"/><child link=\"b\"/></joint>"
              "<joint name=\"f\" type=\"floating\"><parent link=\"a\"/><child link=\"c\"/></joint>"
              "<joint name=\"s\" type=\"prismatic\"><parent link=\"a\"/><child link=\"d\"/><axis xyz=\"0 0 -3\"/>"
              "<limit lower=\"-0.5\" upper=\"0.25\" effort=\"1\" velocity=\"2.5\"/><mimic joint=\"p\"/></joint>" +
              Link("e") + Link("g") +
              "<joint name=\"c\" type=\"continuous\"><parent link=\"a\"/><child link=\"e\"/>"
              "<limit effort=\"1e30\" velocity=\"1e31\"/></joint>"
              "<joint name=\"r\" type=\"revolute\"><parent link=\"a\"/><child link=\"g\"/>"
              "<limit lower=\"0\" upper=\"1\" effort=\"0\"/></joint>");
    UrdfMeshReferences references;
    tarvo::Error error;
    const BotPrefab bot = Load(Write(text), references, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // The tensor is not positive definite: its negative moment is raised to a thousandth of the
    // largest, the mass and centre of mass kept.
    EXPECT_EQ(bot.links[0].mass, 2.0f);
    // The inertial has no origin, so the centre of mass is a present value of zero, not an absent
    // one.
    EXPECT_EQ(bot.links[0].centerOfMass, (tarvo::NdArray<float, 3>{}));
    ASSERT_TRUE(bot.links[0].momentOfInertia.has_value());
    // The largest moment is 1, so the negative -1 in the last place becomes 1e-3 and the others
    // stay as they were.
    const tarvo::NdArray<float, 6> repaired{1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 1e-3f};
    for (size_t k = 0; k < 6; ++k) {
        EXPECT_NEAR((*bot.links[0].momentOfInertia)[k], repaired[k], 1e-7f) << k;
    }
    // A planar joint loads as Hard, holding its link in place, and a floating one as Free. Neither
    // is refused.
    EXPECT_EQ(bot.joints[1].type, tarvo::ArticulatedJointType::Hard);
    EXPECT_EQ(bot.joints[2].type, tarvo::ArticulatedJointType::Free);
    EXPECT_EQ(bot.joints[3].type, tarvo::ArticulatedJointType::Prismatic);
    // The axis "0 0 -3" is normalised to (0, 0, -1), and the limits are multiplied by it: the
    // lower -0.5 becomes 0.5 and the upper 0.25 becomes -0.25. The minimum's component may thus be
    // greater than the maximum's; they are ordered along the axis, not by component.
    EXPECT_FLOAT_EQ(bot.joints[3].axis[2], -1.0f);
    EXPECT_FLOAT_EQ((*bot.joints[3].minLimit)[2], 0.5f);
    EXPECT_FLOAT_EQ((*bot.joints[3].maxLimit)[2], -0.25f);
    // Effort and velocity bounds; from kUrdfUnboundedLimit up they are no bound.
    struct Bounds {
        const char* joint;
        // -1 means no bound and differs from 0: "r" gives an effort of 0 and keeps it, while its
        // missing velocity becomes -1. The 1e30 and 1e31 of "c" count as no bound, like the
        // missing limit of "p".
        float effort;
        float velocity;
    };
    for (const Bounds& expected :
         {Bounds{"s", 1.0f, 2.5f}, Bounds{"c", -1.0f, -1.0f}, Bounds{"r", 0.0f, -1.0f}, Bounds{"p", -1.0f, -1.0f}}) {
        SCOPED_TRACE(expected.joint);
        const auto joint = std::find_if(bot.joints.begin(), bot.joints.end(),
                                        [&](const BotJointPrefab& j) { return j.name == expected.joint; });
        // The iterator is dereferenced just below, so a joint that was not found must stop the
        // test here.
        ASSERT_NE(joint, bot.joints.end());
        EXPECT_EQ(joint->effortLimit, expected.effort);
        EXPECT_EQ(joint->velocityLimit, expected.velocity);
    }
}

// A limit is stiff (kUrdfLimitStiffness) unless that would swing what its joint carries faster than
// kUrdfLimitFrequency: then it gets the stiffness that swings it at that frequency, (2 pi f)^2 times
// the carried links' mass times squared distance from the joint plus half their own moments'
// trace (their mass for a prismatic joint), at the build pose, but no less than holds the joint's
// effort within kUrdfLimitEffortDepth past the limit.
TEST_F(UrdfHostileTest, ALimitOnAJointThatCarriesGramsSwingsWhatItCarriesAtTheLimitFrequency) {
    // The three moments are equal and the products zero, so half the trace is 1.5 times the given
    // moment and does not depend on the joint's axis.
    const auto inertial = [](const char* mass, const char* at, const char* moment) {
        return std::string("<inertial><origin xyz=\"") + at + "\"/><mass value=\"" + mass + "\"/><inertia ixx=\"" +
               moment + "\" iyy=\"" + moment + "\" izz=\"" + moment + "\" ixy=\"0\" ixz=\"0\" iyz=\"0\"/></inertial>";
    };
    // The limits and the effort of 10 are the same on every joint, so the expected stiffnesses
    // differ only through the kind of joint and what it carries.
    const auto moving = [](const char* type, const char* name, const char* parent, const char* child,
                           const char* at, const char* axis) {
        return std::string("<joint name=\"") + name + "\" type=\"" + type + "\"><parent link=\"" + parent +
               "\"/><child link=\"" + child + "\"/><origin xyz=\"" + at + "\"/><axis xyz=\"" + axis +
               "\"/><limit lower=\"-1\" upper=\"1\" effort=\"10\" velocity=\"1\"/></joint>";
    };
    // "finger" hangs from "upper", so the shoulder carries both links; each of the other joints
    // carries one. "base" is the root and carried by none, so its 10 kg must not appear in a
    // result.
    const std::string text =
        Robot(Link("base", inertial("10", "0 0 0", "0.1")) + Link("upper", inertial("5", "0.5 0 0", "0.1")) +
              Link("finger", inertial("0.005", "0.02 0 0", "1e-7")) + Link("stem", inertial("1", "0 0 0.3", "1e-4")) +
              Link("slider", inertial("0.002", "0 0 0", "1e-8")) + Link("carriage", inertial("1", "0 0 0", "1e-3")) +
              moving("revolute", "shoulder", "base", "upper", "0 0 0.1", "0 0 1") +
              moving("revolute", "knuckle", "upper", "finger", "0.5 0 0", "0 0 1") +
              moving("revolute", "twist", "base", "stem", "0 0.2 0", "0 0 1") +
              moving("prismatic", "slide", "base", "slider", "0 -0.2 0", "1 0 0") +
              moving("prismatic", "rail", "base", "carriage", "0 -0.4 0", "1 0 0"));
    UrdfMeshReferences references;
    tarvo::Error error;
    const BotPrefab bot = Load(Write(text), references, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // The factor (2 pi f)^2 turns a carried inertia into a stiffness. At 1 kHz it is about 3.95e7,
    // so "slide" with 0.002 kg gets about 7.9e4, and "rail" with 1 kg would get 3.95e7, more than
    // the 1e7 it is held to.
    const double omega = 2.0 * 3.14159265358979323846 * kUrdfLimitFrequency;
    const double squared = omega * omega;
    const struct {
        const char* joint;
        double stiffness;
    } cases[] = {
        // 5 kg at 0.5 m and the finger at 0.52 m: far above 1 kHz on 1e7, kept.
        {"shoulder", kUrdfLimitStiffness},
        // 5 g at 2 cm, moments 1e-7: 2.15e-6 kg m^2, 85 N m/rad at 1 kHz, which its effort of
        // 10 N m would press 0.12 rad past: the effort's stiffness.
        {"knuckle", 10.0 / kUrdfLimitEffortDepth},
        // 1 kg 0.3 m along the joint's own axis still counts its distance: 0.09 + 1.5e-4.
        {"twist", (0.09 + 1.5e-4) * squared},
        // A slide carrying 2 g: its mass.
        {"slide", 0.002 * squared},
        // A rail carrying 1 kg: kept.
        {"rail", kUrdfLimitStiffness},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.joint);
        const auto joint = std::find_if(bot.joints.begin(), bot.joints.end(),
                                        [&](const BotJointPrefab& j) { return j.name == c.joint; });
        ASSERT_NE(joint, bot.joints.end());
        ASSERT_TRUE(joint->minLimit.has_value());
        // The tolerance is relative, because the expected values range over several orders of
        // magnitude.
        EXPECT_NEAR(joint->limitStiffness, c.stiffness, 1e-5 * c.stiffness);
    }
}

} // namespace
} // namespace ordwin::robotics
