/*
 * Exercises the loading of articulated actor parameters from small HDF5 files that are built in
 * memory and written to a test directory. A shared helper writes a three-body chain with one
 * cycle. One test loads it, compares each joint frame, limit and cycle with hand-worked values,
 * then builds the articulated shape from the result to see that the links land back on the body
 * poses in the file. The other feeds in broken files, wrong shape counts and an error that is
 * already set, and expects an exact message with empty parameters. Changing the chain's numbers
 * means reworking the expected tables in the first test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "testing/h5_image_builder.h"
#include "utils/hdf5_test_dir.h"
#include "utils/log_capture.h"

#include "tarvo_physics/tarvo_articulated_params.h"

#include "articulated/tarvo_articulated_actor_params.h"
#include "shape/tarvo_shape.h"

namespace tarvo {
namespace {

using testing::H5ImageBuilder;
using Vec3 = NdArray<float, 3>;
// Stands for "no limit" on an axis in the joint_lowers and joint_uppers tables.
constexpr float kInf = std::numeric_limits<float>::infinity();
// A quarter turn about z.
const Quaternion kQuarterZ{0.0f, 0.0f, std::sqrt(0.5f), std::sqrt(0.5f)};

// Three bodies in a chain (the second and third turned a quarter about z) and one cycle joint
// from body 2 (child) to body 0 (parent).
void WriteChain(H5ImageBuilder& b, const std::vector<int32_t>& parents = {-1, 0, 1}) {
    const Quaternion& q = kQuarterZ;
    // Quaternions are stored as x, y, z, w, so the identity of the first body is 0, 0, 0, 1.
    b.Floats("rotations", {3, 4}, {0, 0, 0, 1, q.x, q.y, q.z, q.w, q.x, q.y, q.z, q.w});
    b.Floats("translations", {3, 3}, {0, 0, 1, 1, 0, 1, 1, 1, 1});
    // The extent is fixed at three, so a caller that passes its own parents must give exactly
    // three entries.
    b.Ints("link_parents", {3}, parents);
    // The per-joint tables have four rows: one for each body in body order, then the cycle joint.
    // The loader is expected to split them into three joints and one cycle.
    b.Strings("joint_types", {"revolute", "prismatic", "spherical", "cycle"});
    // The first axis has length 2 on purpose, so that a loader that normalized it would be
    // noticed.
    b.Floats("joint_axes", {4, 3}, {0, 0, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0});
    b.Floats("joint_xyzs", {4, 3}, {0, 0, -0.5f, 0.25f, 0, 0, 0, 0.5f, 0, 0.1f, 0.2f, 0.3f});
    b.Ints("cycle_joints", {1, 2}, {2, 0});
    // Each row limits one joint on x, y and z. The slide has a finite bound only at its lower y,
    // which tests a limit that is present on one side and absent on the other.
    b.Floats("joint_lowers", {4, 3}, {-kInf, -kInf, -kInf, -kInf, 0, -kInf, -1, -1, -1, 0, 0, 0});
    b.Floats("joint_uppers", {4, 3}, {kInf, kInf, kInf, kInf, kInf, kInf, 1, 1, 1, 0, 0, 0});
    b.Strings("joint_names", {"shoulder", "slide", "wrist", "loop"});
    b.Strings("link_names", {"base", "arm", "hand"});
}

std::vector<ShapeHandle> Shapes(size_t count) {
    std::vector<ShapeHandle> shapes(count);
    for (size_t i = 0; i < count; ++i) {
        // Distinct values (11, 12, 13 for three shapes) let a test see whether each link received
        // the shape at its own index.
        shapes[i].value = 11 + i;
    }
    return shapes;
}

void ExpectNear(const Vec3& a, const Vec3& b, const char* what) {
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(a[k], b[k], 1e-6f) << what << " " << k;
    }
}

// Compares component by component, so q and -q count as different although they are the same
// rotation; expected values must have the sign the loader produces.
void ExpectNear(const Quaternion& a, const Quaternion& b, const char* what) {
    EXPECT_NEAR(a.x, b.x, 1e-6f) << what;
    EXPECT_NEAR(a.y, b.y, 1e-6f) << what;
    EXPECT_NEAR(a.z, b.z, 1e-6f) << what;
    EXPECT_NEAR(a.w, b.w, 1e-6f) << what;
}

class ArticulatedParamsFileTest : public testing::LogCaptureTest {
protected:
    std::string Write(const std::string& name, const std::vector<char>& bytes) {
        const std::filesystem::path path = _dir.path() / name;
        // The stream is a temporary, so it is closed and flushed at the end of this statement,
        // before the caller can open the path.
        std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        return path.string();
    }

    testing::Hdf5TestDir _dir;
};

TEST_F(ArticulatedParamsFileTest, BodiesBecomeLinksJointsAndCycles) {
    H5ImageBuilder b;
    WriteChain(b);
    const std::string path = Write("chain.tarvo.h5", b.Image());
    const std::vector<ShapeHandle> shapes = Shapes(3);
    Error error;
    const ArticulatedActorParams params =
        LoadArticulatedActorParams(nullptr, path, Span<const ShapeHandle>(shapes.data(), shapes.size()), error);
    ASSERT_TRUE(error.IsOK()) << error.ToString();
    // The sizes are asserted, not just expected, because the loop and the checks below index into
    // these vectors.
    ASSERT_EQ(params.links.size(), 3u);
    ASSERT_EQ(params.joints.size(), 3u);
    ASSERT_EQ(params.cycles.size(), 1u);
    EXPECT_EQ(params.name, "");
    EXPECT_EQ(params.worldFromRoot, TransformRT{});
    EXPECT_FALSE(params.skin.has_value());
    EXPECT_FALSE(params.jointVelocities.has_value());

    // Each joint frame has its body's orientation and sits at the joint's world point (the body
    // pose applied to the negated joint position) in the parent body's frame.
    const Vec3 jointTranslations[] = {{0, 0, 1.5f}, {1, -0.25f, 0}, {1, -0.5f, 0}};
    // Rotations are relative to the parent body: the arm is turned against the base, but the hand
    // has the same turn as the arm, which leaves the identity.
    const Quaternion jointRotations[] = {Quaternion::Identity(), kQuarterZ, Quaternion::Identity()};
    const Vec3 linkOffsets[] = {{0, 0, -0.5f}, {0.25f, 0, 0}, {0, 0.5f, 0}};
    const char* linkNames[] = {"base", "arm", "hand"};
    const char* jointNames[] = {"shoulder", "slide", "wrist"};
    for (size_t i = 0; i < 3; ++i) {
        const ArticulatedJointParams& joint = params.joints[i];
        const ArticulatedLinkParams& link = params.links[i];
        ExpectNear(joint.parentLinkFromJoint.translation, jointTranslations[i], jointNames[i]);
        ExpectNear(joint.parentLinkFromJoint.rotation, jointRotations[i], jointNames[i]);
        EXPECT_EQ(link.parentJointFromLink.translation, linkOffsets[i]) << "the file's joint position as stored";
        EXPECT_EQ(link.parentJointFromLink.rotation, Quaternion::Identity());
        // Gives -1, 0, 1, the default parents of the chain, where -1 marks the root.
        EXPECT_EQ(link.parentLink, int32_t(i) - 1);
        EXPECT_EQ(link.shape.value, shapes[i].value);
        EXPECT_EQ(link.name, linkNames[i]);
        EXPECT_EQ(joint.name, jointNames[i]);
        // The file holds no stiffness, so this value and the cycle stiffness below come from the
        // code, not from the data.
        EXPECT_EQ(joint.limitStiffness, 100.0f);
        EXPECT_FALSE(joint.inertia.has_value());
    }
    EXPECT_EQ(params.joints[0].type, ArticulatedJointType::Revolute);
    EXPECT_EQ(params.joints[1].type, ArticulatedJointType::Prismatic);
    EXPECT_EQ(params.joints[2].type, ArticulatedJointType::Spherical);
    EXPECT_EQ(params.joints[0].axis, (Vec3{0, 0, 2})) << "axes are taken as written";
    // A bound that is infinite on all three axes becomes an absent limit; one finite axis is
    // enough to keep the whole vector, as with the slide's lower bound below.
    EXPECT_FALSE(params.joints[0].minLimit.has_value());
    EXPECT_FALSE(params.joints[0].maxLimit.has_value());
    EXPECT_EQ(params.joints[1].minLimit, (Vec3{-kInf, 0, -kInf}));
    EXPECT_FALSE(params.joints[1].maxLimit.has_value());
    EXPECT_EQ(params.joints[2].maxLimit, (Vec3{1, 1, 1}));
    EXPECT_EQ(params.cycles[0].childLink, 2);
    EXPECT_EQ(params.cycles[0].parentLink, 0);
    EXPECT_EQ(params.cycles[0].stiffness, 50000.0f);
    // The cycle's offset is the fourth row of joint_xyzs, after the rows of the three body joints.
    EXPECT_EQ(params.cycles[0].jointFromChildLink.translation, (Vec3{0.1f, 0.2f, 0.3f}));

    // Through the usual repairs and checks, the shape puts every link at its body's pose.
    ArticulatedActorParams prepared = params;
    AutoCorrect(prepared, error);
    Validate(prepared, error);
    // Composing the frames must undo the loader's conversion. For the hand, (1, -0.5, 0) plus (0,
    // 0.5, 0) is (1, 0, 0) in the arm's frame; the arm's quarter turn makes it (0, 1, 0), and
    // adding the arm's position (1, 0, 1) gives (1, 1, 1).
    const auto shape = GetArticulatedShape(prepared, error);
    ASSERT_NE(shape, nullptr) << error.ToString();
    const Vec3 bodyTranslations[] = {{0, 0, 1}, {1, 0, 1}, {1, 1, 1}};
    const Quaternion bodyRotations[] = {Quaternion::Identity(), kQuarterZ, kQuarterZ};
    for (size_t i = 0; i < 3; ++i) {
        ExpectNear(shape->GetTables().linkTransforms[i].translation, bodyTranslations[i], linkNames[i]);
        ExpectNear(shape->GetTables().linkTransforms[i].rotation, bodyRotations[i], linkNames[i]);
    }
}

TEST_F(ArticulatedParamsFileTest, FailuresGiveTheirMessageAndTheDefaultParameters) {
    H5ImageBuilder valid;
    WriteChain(valid);
    const std::vector<char> image = valid.Image();

    H5ImageBuilder badParent;
    // With three links the largest valid parent index is 2, so 9 is out of range.
    WriteChain(badParent, {-1, 9, 1});
    H5ImageBuilder fewerJoints;
    fewerJoints.Floats("rotations", {2, 4}, {0, 0, 0, 1, 0, 0, 0, 1});
    fewerJoints.Ints("link_parents", {2}, {-1, 0});
    // One joint row for two links. The file also lacks datasets such as translations, so the
    // expected message requires the count to be checked before those are missed.
    fewerJoints.Floats("joint_axes", {1, 3}, {0, 0, 1});
    // Extents that a file of a few kilobytes can declare without holding their data: refused
    // before the tables are sized from them.
    H5ImageBuilder huge;
    huge.Numbers<int32_t>("link_parents", {100000000}, {}, H5T_NATIVE_INT32, H5T_STD_I32LE);
    huge.Numbers<float>("joint_axes", {100000000, 3}, {}, H5T_NATIVE_FLOAT, H5T_IEEE_F32LE);

    const std::string validPath = Write("valid.tarvo.h5", image);
    const std::string json = Write("robot.json", std::vector<char>{'{', '"', 'a', '"', ':', '1', '}'});
    // The first 600 bytes keep the start of a real HDF5 image, so this case expects a different
    // message from the JSON file.
    const std::string truncated = Write("truncated.tarvo.h5", std::vector<char>(image.begin(), image.begin() + 600));
    const std::string badParentPath = Write("parent.tarvo.h5", badParent.Image());
    const std::string fewerJointsPath = Write("joints.tarvo.h5", fewerJoints.Image());
    const std::string hugePath = Write("huge.tarvo.h5", huge.Image());
    // Shows that the declared extents were not backed by data: 100000000 parents and three times
    // as many floats would take about 1.6 GB.
    ASSERT_LT(std::filesystem::file_size(hugePath), 100000u);

    struct Case {
        std::string path;
        // The chain has three links, so 2 and 4 test a count that is one too few and one too many.
        size_t numShapes;
        const char* message;
    };
    const Case cases[] = {
        {"", 3, "Empty file path"},
        {(_dir.path() / "missing.tarvo.h5").string(), 3, "File not found"},
        {json, 3, "Articulated shape file is not in HDF5 (.tarvo.h5) format."},
        {truncated, 3, "Not a valid HDF5 file"},
        {validPath, 2, "linkShapes size does not match the number of links in the articulated shape."},
        {validPath, 4, "linkShapes size does not match the number of links in the articulated shape."},
        {badParentPath, 3, "Parent link index out-of-range."},
        {fewerJointsPath, 2,
         "Number of joints must be greater than or equal to the number of links (one joint per link plus cycle "
         "joints)."},
        {hugePath, 3, "Dataset is larger than the file can hold."},
    };
    for (const Case& c : cases) {
        const std::vector<ShapeHandle> shapes = Shapes(c.numShapes);
        // Each case needs a fresh error, since the loader reads nothing once one is set.
        Error error;
        const ArticulatedActorParams params =
            LoadArticulatedActorParams(nullptr, c.path, Span<const ShapeHandle>(shapes.data(), shapes.size()), error);
        EXPECT_STREQ(error.GetMessage(), c.message) << c.path;
        EXPECT_TRUE(params.links.empty()) << c.path;
        EXPECT_TRUE(params.joints.empty()) << c.path;
        EXPECT_TRUE(params.cycles.empty()) << c.path;
        EXPECT_EQ(params.worldFromRoot, TransformRT{}) << c.path;
    }

    // An error already set: nothing is read.
    const std::vector<ShapeHandle> shapes = Shapes(3);
    // The path is valid and the shape count matches, so only the earlier error can explain the
    // empty result; its message must also survive the call.
    Error earlier;
    TARVO_SET_ERROR(earlier, "earlier");
    const ArticulatedActorParams untouched =
        LoadArticulatedActorParams(nullptr, validPath, Span<const ShapeHandle>(shapes.data(), shapes.size()), earlier);
    EXPECT_STREQ(earlier.GetMessage(), "earlier");
    EXPECT_TRUE(untouched.links.empty());
}

} // namespace
} // namespace tarvo
