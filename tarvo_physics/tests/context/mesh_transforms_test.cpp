/*
 * Checks how tables of links and joints are read from HDF5 images held in memory. Most tests start
 * from one valid image of two links and three joints, swap or remove single datasets, and read the
 * result into tables sized beforehand for the expected numbers of links and joints. They compare
 * the values, the flags for optional datasets and the exact error messages. The fixture captures
 * the log, so warnings that leave the error untouched can be counted too. An error that is already
 * set stops a read, which is why separate failures get separate error objects.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "testing/h5_image_builder.h"
#include "utils/log_capture.h"

#include "shape/tarvo_hdf5.h"

namespace tarvo {
namespace {

using testing::H5ImageBuilder;
using Vec3 = NdArray<float, 3>;
// Used for the limits of the free joint, to show that infinities in a file arrive unchanged.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Two links and three joints: joint 2 is a cycle joint between link 1 (child) and link 0.
void WriteValidFile(H5ImageBuilder& b) {
    // The second rotation is a unit quaternion, as 4 x 0.25 = 1.
    b.Floats("rotations", {2, 4}, {0, 0, 0, 1, 0.5f, 0.5f, 0.5f, 0.5f});
    b.Floats("translations", {2, 3}, {1, 2, 3, 4, 5, 6});
    b.Floats("joint_xyzs", {3, 3}, {0, 0, 0, 1, 1, 1, 2, 2, 2});
    b.Floats("joint_axes", {3, 3}, {0, 0, 1, 0, 1, 0, 1, 0, 0});
    b.Strings("joint_types", {"free", "revolute", "cycle"});
    b.Ints("cycle_joints", {1, 2}, {1, 0});
    b.Ints("link_parents", {2}, {-1, 0});
    // One row per joint, in joint order: the free joint is unbounded, the revolute one runs from
    // -1 to 1, and the cycle joint has zeros.
    b.Floats("joint_lowers", {3, 3}, {-kInf, -kInf, -kInf, -1, -1, -1, 0, 0, 0});
    b.Floats("joint_uppers", {3, 3}, {kInf, kInf, kInf, 1, 1, 1, 0, 0, 0});
    b.Strings("joint_names", {"root", "elbow", "loop"});
    b.Strings("link_names", {"base", "arm"});
}

using Outputs = hdf5::MeshTransformTables;

// Stops at the first null character, so it relies on the reader ending each name with one, even a
// name it had to cut.
std::string Name(const hdf5::MeshTransformName& name) {
    return std::string(name.data());
}

class MeshTransformsTest : public testing::LogCaptureTest {
protected:
    // Matches the whole message, not a part of it. Logged messages end with a line break that
    // callers leave out of the text, so it is added here. Each comparison counts as 0 or 1.
    int CountWarnings(const std::string& text) {
        int count = 0;
        for (const auto& message : Messages()) {
            count += message.channel == LogChannel::Warning && message.message == text + "\n";
        }
        return count;
    }
};

TEST_F(MeshTransformsTest, ReadsAValidFile) {
    H5ImageBuilder b;
    WriteValidFile(b);
    const std::vector<char> bytes = b.Image();
    ASSERT_TRUE(hdf5::LooksLikeHDF5(Span<const char>(bytes)));
    Error error;
    // The body count is taken from the link parents and the joint count from the joint axes, so a
    // caller can size its tables before the full read.
    EXPECT_EQ(hdf5::ReadMeshTransformsBytesBodyCount(Span<const char>(bytes), error), 2);
    EXPECT_EQ(hdf5::ReadMeshTransformsBytesJointCount(Span<const char>(bytes), error), 3);
    Outputs out(2, 3);
    out.Read(bytes, error);
    ASSERT_TRUE(error.IsOK()) << error.ToString();
    EXPECT_EQ(out.rotations[1], (Quaternion{0.5f, 0.5f, 0.5f, 0.5f}));
    EXPECT_EQ(out.translations[1], (Vec3{4, 5, 6}));
    EXPECT_EQ(out.jointPositions[2], (Vec3{2, 2, 2}));
    EXPECT_EQ(out.jointAxes[0], (Vec3{0, 0, 1}));
    EXPECT_EQ(out.jointTypes,
              (std::vector<ArticulatedJointType>{ArticulatedJointType::Free, ArticulatedJointType::Revolute,
                                                 ArticulatedJointType::Cycle}));
    EXPECT_EQ(out.cycleJoints[0], ArticulatedCycleJoint(1, 0)) << "column 0 first";
    EXPECT_EQ(out.linkParents, (std::vector<int32_t>{-1, 0}));
    EXPECT_TRUE(out.hasJointLimits);
    EXPECT_EQ(out.jointLowers[0], (Vec3{-kInf, -kInf, -kInf}));
    EXPECT_EQ(out.jointUppers[1], (Vec3{1, 1, 1}));
    EXPECT_TRUE(out.hasJointNames);
    EXPECT_TRUE(out.hasLinkNames);
    EXPECT_EQ(Name(out.jointNames[1]), "elbow");
    EXPECT_EQ(Name(out.linkNames[1]), "arm");
}

TEST_F(MeshTransformsTest, OptionalAndOlderDatasets) {
    // No cycle joints: a malformed "cycle_joints" is never opened. Only older names: no warning.
    H5ImageBuilder b;
    b.Floats("rotations", {1, 4}, {0, 0, 0, 1});
    // 0.25 and 0.5 are exact in binary but 1e-3 is not, so the last value shows that a double is
    // rounded to the nearest float.
    b.Doubles("translations", {1, 3}, {0.25, 0.5, 1e-3});
    b.Floats("joint_xyzs", {1, 3}, {0, 0, 0});
    b.Floats("joint_axiss", {1, 3}, {1, 0, 0});
    b.Strings("joint_types", {"fixed"});
    b.Strings("cycle_joints", {"not", "a", "table"});
    b.Ints("joint_parents", {1}, {-1});
    b.Floats("joint_lowers", {1, 3}, {0, 0, 0});
    const std::vector<char> bytes = b.Image();

    Error error;
    EXPECT_EQ(hdf5::ReadMeshTransformsBytesBodyCount(Span<const char>(bytes), error), 1);
    EXPECT_EQ(hdf5::ReadMeshTransformsBytesJointCount(Span<const char>(bytes), error), 1);
    // One joint minus one body gives zero cycle joints, and this difference, not the presence of
    // the dataset, decides whether cycle joints are read.
    Outputs out(1, 1);
    // A marker value: it must still be there after the read, because lower limits without upper
    // ones are not copied out.
    out.jointLowers[0] = Vec3{7, 7, 7};
    out.Read(bytes, error);
    ASSERT_TRUE(error.IsOK()) << error.ToString();
    EXPECT_EQ(out.translations[0], (Vec3{0.25f, 0.5f, 1e-3f})) << "doubles convert to floats";
    EXPECT_EQ(out.jointAxes[0], (Vec3{1, 0, 0}));
    // The file's word "fixed" gives the same type as "hard", which another test reads.
    EXPECT_EQ(out.jointTypes[0], ArticulatedJointType::Hard);
    EXPECT_EQ(out.linkParents[0], -1);
    EXPECT_FALSE(out.hasJointLimits) << "lowers without uppers";
    EXPECT_EQ(out.jointLowers[0], (Vec3{7, 7, 7}));
    EXPECT_FALSE(out.hasJointNames);
    EXPECT_FALSE(out.hasLinkNames);
    // A file that has just the older names is read silently; a warning is due only when both names
    // are present.
    for (const auto& message : Messages()) {
        EXPECT_NE(message.channel, LogChannel::Warning) << message.message;
    }
}

TEST_F(MeshTransformsTest, BothNamesWarnAndUseTheCurrentOne) {
    H5ImageBuilder b;
    WriteValidFile(b);
    // The older datasets have valid shapes but different values, so taking the wrong one would
    // show up in the results and not as an error.
    b.Floats("joint_axiss", {3, 3}, {9, 9, 9, 9, 9, 9, 9, 9, 9});
    b.Ints("joint_parents", {2}, {5, 5});
    const std::vector<char> bytes = b.Image();
    Error error;
    EXPECT_EQ(hdf5::ReadMeshTransformsBytesJointCount(Span<const char>(bytes), error), 3);
    EXPECT_EQ(hdf5::ReadMeshTransformsBytesBodyCount(Span<const char>(bytes), error), 2);
    Outputs out(2, 3);
    out.Read(bytes, error);
    ASSERT_TRUE(error.IsOK()) << error.ToString();
    EXPECT_EQ(out.jointAxes[2], (Vec3{1, 0, 0}));
    EXPECT_EQ(out.linkParents[1], 0);
    // Two of each: one from the count reader and one from the full read, as both have to choose
    // between the names.
    EXPECT_EQ(CountWarnings("Both 'joint_axes' and 'joint_axiss' found in HDF5. Using 'joint_axes'."), 2);
    EXPECT_EQ(CountWarnings("Both 'link_parents' and 'joint_parents' found in HDF5. Using 'link_parents'."), 2);
}

TEST_F(MeshTransformsTest, StringPaddingAndLongNames) {
    // Longer than an output name can hold, which is 63 characters and the terminator.
    const std::string longName(70, 'n');
    H5ImageBuilder b;
    WriteValidFile(b);
    // The valid image already has these datasets, and HDF5 refuses to create a second object under
    // an existing name, so they are removed first.
    b.Remove("joint_types").Remove("joint_names");
    // The padding has to be stripped before types are compared, or "free" followed by blanks would
    // match no known type.
    b.Strings("joint_types", {"free", "revolute", "cycle"}, H5T_STR_SPACEPAD, 11);
    b.Strings("joint_names", {"a", longName, "c"}, H5T_STR_NULLPAD, 80);
    const std::vector<char> bytes = b.Image();
    Error error;
    Outputs out(2, 3);
    out.Read(bytes, error);
    ASSERT_TRUE(error.IsOK()) << error.ToString();
    EXPECT_EQ(out.jointTypes[1], ArticulatedJointType::Revolute);
    // Of the 70 characters the first 63 stay and index 63 holds the terminator. A long name is cut
    // without an error.
    EXPECT_EQ(Name(out.jointNames[1]), std::string(63, 'n'));
    EXPECT_EQ(out.jointNames[1][63], '\0');
    // The entry after the long one shows that cutting a name does not shift or overwrite its
    // neighbour.
    EXPECT_EQ(Name(out.jointNames[2]), "c");

    H5ImageBuilder nullPadded;
    WriteValidFile(nullPadded);
    nullPadded.Remove("joint_types");
    nullPadded.Strings("joint_types", {"free", "hard", "cycle"}, H5T_STR_NULLPAD, 8);
    Outputs out2(2, 3);
    out2.Read(nullPadded.Image(), error);
    ASSERT_TRUE(error.IsOK()) << error.ToString();
    EXPECT_EQ(out2.jointTypes[0], ArticulatedJointType::Free);
    EXPECT_EQ(out2.jointTypes[1], ArticulatedJointType::Hard);
}

// One way to spoil the valid image, with the label shown when the case fails and the exact message
// expected.
struct BadFileCase {
    const char* name;
    // Runs on a builder that already holds the valid datasets, so a change must remove a dataset
    // before writing another under its name.
    std::function<void(H5ImageBuilder&)> change;
    const char* message;
};

// Each case spoils a single dataset and leaves the rest valid, so the message can come from
// nothing else. Where possible the other properties of that dataset stay right as well, to single
// out one check.
TEST_F(MeshTransformsTest, MalformedFilesGiveTheirMessages) {
    const std::vector<BadFileCase> cases = {
        {"joint_xyzs with 4 columns",
         [](H5ImageBuilder& b) {
             // The three rows fit the three joints; just the column count is wrong.
             b.Remove("joint_xyzs").Floats("joint_xyzs", {3, 4}, std::vector<float>(12));
         },
         "Invalid number of dimension for data set."},
        {"one rotation too many",
         [](H5ImageBuilder& b) {
             // The four columns are right, but there are three rows for two bodies.
             b.Remove("rotations").Floats("rotations", {3, 4}, std::vector<float>(12));
         },
         "Invalid number of data set elements."},
        {"rotations of rank 1",
         [](H5ImageBuilder& b) { b.Remove("rotations").Floats("rotations", {8}, std::vector<float>(8)); },
         "Dataset has incorrect number of dimensions."},
        {"missing translations", [](H5ImageBuilder& b) { b.Remove("translations"); },
         "HDF5 EXCEPTION (see log for details)"},
        {"rotations as strings",
         [](H5ImageBuilder& b) {
             // Keeps the expected shape of 2 by 4, so the element type is the sole difference and
             // the failure comes from the library's conversion.
             b.Remove("rotations").Strings("rotations", std::vector<std::string>(8, "x"), H5T_STR_NULLTERM, 0, {2, 4});
         },
         "HDF5 EXCEPTION (see log for details)"},
        {"no axes", [](H5ImageBuilder& b) { b.Remove("joint_axes"); },
         "Missing both 'joint_axiss' and 'joint_axes' dataset"},
        {"joint types as numbers",
         [](H5ImageBuilder& b) {
             b.Remove("joint_types").Ints("joint_types", {3}, {0, 1, 2});
         },
         "Error: joint_types is not a string dataset."},
        {"one joint type too many",
         [](H5ImageBuilder& b) {
             b.Remove("joint_types").Strings("joint_types", {"free", "free", "free", "free"});
         },
         "Invalid number of joints."},
        {"joint types of rank 2",
         [](H5ImageBuilder& b) {
             // Holds three strings, the right total, yet a 1 by 3 table is refused because the
             // rank has to be 1.
             b.Remove("joint_types").Strings("joint_types", {"free", "free", "free"}, H5T_STR_NULLTERM, 0, {1, 3});
         },
         "Dataset has incorrect number of dimensions."},
        {"variable-length joint types",
         [](H5ImageBuilder& b) {
             b.Remove("joint_types").VariableLengthStrings("joint_types", {"a", "b", "c"});
         },
         "Variable-length string datasets are not supported."},
        {"capitalised joint type",
         [](H5ImageBuilder& b) {
             // Type names are compared with case, so "Revolute" is as unknown as an empty string.
             b.Remove("joint_types").Strings("joint_types", {"free", "Revolute", "cycle"});
         },
         "Unknown joint type"},
        {"empty joint type",
         [](H5ImageBuilder& b) {
             b.Remove("joint_types").Strings("joint_types", {"free", "", "cycle"});
         },
         "Unknown joint type"},
        {"cycle joints with 3 columns",
         [](H5ImageBuilder& b) {
             // One row is correct for 3 - 2 = 1 cycle joint. That same count makes the dataset
             // mandatory in the next case, where it is missing.
             b.Remove("cycle_joints").Ints("cycle_joints", {1, 3}, {1, 0, 0});
         },
         "Invalid number of dimension for data set."},
        {"missing cycle joints", [](H5ImageBuilder& b) { b.Remove("cycle_joints"); },
         "HDF5 EXCEPTION (see log for details)"},
        {"no link parents", [](H5ImageBuilder& b) { b.Remove("link_parents"); }, "Missing 'link_parents' dataset"},
        {"link parents of rank 2",
         [](H5ImageBuilder& b) {
             b.Remove("link_parents").Ints("link_parents", {1, 2}, {-1, 0});
         },
         "Dataset has incorrect number of dimensions."},
        {"one link parent too many",
         [](H5ImageBuilder& b) {
             b.Remove("link_parents").Ints("link_parents", {3}, {-1, 0, 0});
         },
         "Invalid number of bodies."},
        {"joint uppers with 2 rows",
         [](H5ImageBuilder& b) {
             // The lower limits keep their three rows. Once both limit datasets exist they are
             // read, and a wrong size is an error, not a reason to skip them.
             b.Remove("joint_uppers").Floats("joint_uppers", {2, 3}, std::vector<float>(6));
         },
         "Invalid number of data set elements."},
        {"joint names as numbers",
         [](H5ImageBuilder& b) {
             b.Remove("joint_names").Ints("joint_names", {3}, {1, 2, 3});
         },
         "Error: Dataset is not a string dataset."},
        {"one link name too many",
         [](H5ImageBuilder& b) {
             b.Remove("link_names").Strings("link_names", {"a", "b", "c"});
         },
         "Invalid number of elements."},
        {"link names as a group", [](H5ImageBuilder& b) { b.Remove("link_names").Group("link_names"); },
         "HDF5 EXCEPTION (see log for details)"},
    };
    // Image, error and tables are new for every case: an error left over from one case would stop
    // the next read before it began.
    for (const BadFileCase& c : cases) {
        SCOPED_TRACE(c.name);
        H5ImageBuilder b;
        WriteValidFile(b);
        c.change(b);
        Error error;
        Outputs out(2, 3);
        out.Read(b.Image(), error);
        EXPECT_STREQ(error.GetMessage(), c.message);
        // The call to rfind from position 0 tests for a prefix. Messages that start with "HDF5"
        // stand for exceptions of the library and are set in the shared utilities; the others come
        // from the reader's own checks.
        EXPECT_STREQ(error.GetFile(), std::string(c.message).rfind("HDF5", 0) == 0 ? "tarvo_core/src/utils/hdf5_utils"
                                                                                   : "tarvo_physics/src/shape/tarvo_hdf5");
    }
}

TEST_F(MeshTransformsTest, SpanSizesAreCheckedBeforeTheFile) {
    H5ImageBuilder b;
    // The image lacks every dataset the reader needs, so a message about sizes proves that the
    // spans were compared before the file was searched.
    b.Floats("unrelated", {1}, {0});
    const std::vector<char> bytes = b.Image();
    Outputs out(2, 3);
    // Leaves one translation beside two rotations.
    out.translations.pop_back();
    Error error;
    out.Read(bytes, error);
    EXPECT_STREQ(error.GetMessage(), "Span size inconsistent.");

    // Fewer joints than bodies cannot be sized consistently.
    Outputs inverted(3, 3);
    Error inverse;
    // Calls the reader directly to pass joint spans cut to two entries while the body spans keep
    // three. The number of cycle joints would be 2 - 3 = -1, which no span can have, so the call
    // must be refused.
    hdf5::ReadMeshTransformsBytes(
        Span<const char>(bytes), Span<Quaternion>(inverted.rotations), Span<Vec3>(inverted.translations),
        Span<int32_t>(inverted.linkParents), Span<ArticulatedJointType>(inverted.jointTypes.data(), 2),
        Span<ArticulatedCycleJoint>(), Span<Vec3>(inverted.jointAxes.data(), 2),
        Span<Vec3>(inverted.jointPositions.data(), 2), inverted.hasJointLimits,
        Span<Vec3>(inverted.jointLowers.data(), 2), Span<Vec3>(inverted.jointUppers.data(), 2), inverted.hasJointNames,
        Span<hdf5::MeshTransformName>(inverted.jointNames.data(), 2), inverted.hasLinkNames,
        Span<hdf5::MeshTransformName>(inverted.linkNames), inverse);
    EXPECT_STREQ(inverse.GetMessage(), "Span size inconsistent.");
}

// A count reader that fails returns 0 and sets the error, so callers have to look at the error to
// tell a failure from an empty file.
TEST_F(MeshTransformsTest, CountReaders) {
    H5ImageBuilder rank2;
    rank2.Ints("link_parents", {1, 2}, {-1, 0});
    Error error;
    EXPECT_EQ(hdf5::ReadMeshTransformsBytesBodyCount(Span<const char>(rank2.Image()), error), 0);
    EXPECT_STREQ(error.GetMessage(), "Dataset has incorrect number of dimensions.");

    H5ImageBuilder empty;
    empty.Floats("x", {1}, {0});
    Error missingAxes;
    EXPECT_EQ(hdf5::ReadMeshTransformsBytesJointCount(Span<const char>(empty.Image()), missingAxes), 0);
    // The message names just the current dataset, unlike the full read, which mentions both names
    // when neither is found.
    EXPECT_STREQ(missingAxes.GetMessage(), "Missing 'joint_axes' dataset");
    Error missingParents;
    EXPECT_EQ(hdf5::ReadMeshTransformsBytesBodyCount(Span<const char>(empty.Image()), missingParents), 0);
    EXPECT_STREQ(missingParents.GetMessage(), "Missing 'link_parents' dataset");

    H5ImageBuilder axesRank1;
    // Three numbers make up a single axis, but the first dimension is 3 and could pass for three
    // joints if the rank were not checked.
    axesRank1.Floats("joint_axes", {3}, {0, 0, 1});
    Error rank1;
    EXPECT_EQ(hdf5::ReadMeshTransformsBytesJointCount(Span<const char>(axesRank1.Image()), rank1), 0);
    EXPECT_STREQ(rank1.GetMessage(), "Dataset has incorrect number of dimensions.");

    Error failed;
    // With an error already set, the readers return without touching the tables and keep the first
    // message, so a chain of calls reports its original cause.
    TARVO_SET_ERROR(failed, "earlier");
    H5ImageBuilder valid;
    WriteValidFile(valid);
    const std::vector<char> bytes = valid.Image();
    EXPECT_EQ(hdf5::ReadMeshTransformsBytesBodyCount(Span<const char>(bytes), failed), 0);
    Outputs out(2, 3);
    out.Read(bytes, failed);
    // Invalid is the value the tables start with.
    EXPECT_EQ(out.jointTypes[0], ArticulatedJointType::Invalid) << "nothing read";
    EXPECT_STREQ(failed.GetMessage(), "earlier");
}

TEST_F(MeshTransformsTest, DamagedImagesFailCleanly) {
    H5ImageBuilder b;
    WriteValidFile(b);
    const std::vector<char> bytes = b.Image();
    const std::string text = "revolute joints and links, but as plain text";
    // Has no HDF5 signature, so it is refused before any dataset is looked up.
    Error notHdf5;
    Outputs out(2, 3);
    out.Read(std::vector<char>(text.begin(), text.end()), notHdf5);
    EXPECT_STREQ(notHdf5.GetMessage(), "Not a valid HDF5 file");

    // Every truncation either fails to open or fails while reading; none crashes.
    for (size_t length : {size_t(8), size_t(100), bytes.size() / 4, bytes.size() / 2, bytes.size() - 1}) {
        SCOPED_TRACE(length);
        Error error;
        Outputs truncated(2, 3);
        truncated.Read(std::vector<char>(bytes.begin(), bytes.begin() + length), error);
        // Expects a failure but no particular message, since that depends on where the cut falls.
        EXPECT_FALSE(error.IsOK());
    }
}

} // namespace
} // namespace tarvo
