/*
 * Exercises loading of reduced-order models, sample meshes and contact-sample hierarchies from
 * HDF5 data that has to agree with a model mesh. The Write helpers put groups into an
 * H5ImageBuilder, Load turns the builder into bytes and runs the loader, and the tests compare the
 * returned maps or the text held by Error. Broken inputs are mostly tables of cases run by
 * ExpectMessages, where a case usually writes a valid group and then spoils one part of it. The
 * default mesh is a single tetrahedron, so the sizes in the helpers and the expected values follow
 * from its four nodes, one element and four faces.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "context/crom_fixtures.h"
#include "geometry/model_test_fixtures.h"
#include "tarvo_core/geometry/tetrahedral_mesh.h"
#include "utils/hdf5_test_dir.h"
#include "utils/log_capture.h"

#include "shape/tarvo_hdf5.h"

namespace tarvo {
namespace {

using testing::H5ImageBuilder;
using Vec3 = NdArray<float, 3>;

// Both lists are flat: three coordinates to a node and nodesPerElement indices to an element. Some
// tests rely on passing lists that do not divide evenly, such as five indices with four to an
// element.
ModelData MeshModel(int32_t nodesPerElement, std::initializer_list<float> coordinates,
                    std::initializer_list<int32_t> connectivity) {
    return testing::MeshModel(testing::MakeMesh(nodesPerElement, coordinates, connectivity));
}

// One tetrahedron; its boundary faces in the mesh's order are {0, 2, 1}, {0, 1, 3}, {0, 3, 2}
// and {1, 2, 3}.
ModelData TetModel() {
    return MeshModel(4, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 1, 2, 3});
}

// The four faces of the tetrahedron as a triangle mesh.
ModelData TriangleModel() {
    return MeshModel(3, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3});
}

TransformRT Identity() {
    return TransformRT{};
}

// The error goes both ways: a load started with an Error that already failed returns empty data
// and leaves its message alone, so callers pass a new one.
ExperimentalModelData Load(H5ImageBuilder& b, Error& error, const ModelData& model = TetModel(),
                           Vec3 scale = Vec3{1, 1, 1}, TransformRT transform = TransformRT{}) {
    // The span only points at the bytes, so they are kept in a named local that lives until the
    // loader returns.
    const std::vector<char> bytes = b.Image();
    return hdf5::LoadExperimentalModelDataFromBytes(Span<const char>(bytes), model, scale, transform, error);
}

// Writes a group whose sizes agree with one another. The decoder's first layer takes 5 inputs, 2
// latent values plus 3 position values, and the encoder maps 12 values, 3 for each of 4 nodes,
// back to 2. Tests that change one of these sizes expect a mismatch message.
void WriteNeuralCrom(H5ImageBuilder& b, const std::string& path, bool withEncoder) {
    b.Group(path).StringAttribute(path, "type", "neural_net_crom").StringAttribute(path, "transform_layer", "pivot");
    b.IntAttribute(path, "latent_state_size", 2);
    b.Floats(path + "/latent_state_for_zero_displacement", {2}, {0.5f, -0.5f});
    testing::WriteDecoder(b, path + "/decoder", testing::TwoLayerDecoder());
    if (withEncoder) {
        const std::string encoder = path + "/encoder";
        b.Group(encoder);
        // The whole displacement field of the four-node tetrahedron in, the latent state out.
        std::vector<float> weight(2 * 12);
        // Distinct values 1 to 24 let a test tell from a single entry whether the row-major file
        // data landed in the right place.
        for (size_t i = 0; i < weight.size(); ++i) {
            weight[i] = float(i + 1);
        }
        testing::WriteLayer(b, encoder, testing::LayerSpec{"l0", 0, 2, 12, weight, {0, 0}, std::nullopt, std::nullopt});
        // Mean and deviation have three values, one for a displacement component, not twelve as
        // the encoder's input has.
        testing::WriteStandardization(b, encoder + "/standardizeQ", {1, 1, 1}, {2, 2, 2});
    }
}

// Entry i of the flat basis has the value i. The row count need not fit the mesh: tests load 3 and
// 6 rows with a tetrahedron that has 12 displacement values, and both are accepted.
void WriteLinearRom(H5ImageBuilder& b, const std::string& path, hsize_t rows, hsize_t cols) {
    b.Group(path).StringAttribute(path, "type", "linear");
    std::vector<float> basis(rows * cols);
    for (size_t i = 0; i < basis.size(); ++i) {
        basis[i] = static_cast<float>(i);
    }
    b.Floats(path + "/basis", {rows, cols}, basis);
}

// Elements and weights take their dataset lengths from their own vectors, so a caller can write
// counts that disagree. Empty vectors give datasets of length zero, which is how a case leaves out
// the volume or the boundary half.
void WriteSampleMesh(H5ImageBuilder& b, const std::string& path, const std::vector<int32_t>& volume,
                     const std::vector<float>& volumeWeights, const std::vector<int32_t>& boundary,
                     const std::vector<float>& boundaryWeights) {
    b.Group(path);
    b.Ints(path + "/volume_elements", {volume.size()}, volume);
    b.Floats(path + "/volume_element_weights", {volumeWeights.size()}, volumeWeights);
    b.Ints(path + "/boundary_elements", {boundary.size()}, boundary);
    b.Floats(path + "/boundary_element_weights", {boundaryWeights.size()}, boundaryWeights);
}

// Node 0 over leaves 1 and 2; "ids_to_triangle_elements" lists the faces in another order, one
// of them with its nodes reversed.
struct BshLayout {
    // Child indices of the nodes, one after another; a node finds its own part through its pair in
    // ranges.
    std::vector<int32_t> children = {1, 2};
    // Pairs of begin and end into children, with the end excluded. Node 0 has {0, 2}, so its
    // children are entries 0 and 1, the nodes 1 and 2; the leaves have the empty range {0, 0}.
    std::vector<int32_t> ranges = {0, 2, 0, 0, 0, 0};
    // One row number into faces for each node, inner nodes included, so its length has to equal
    // the number of range pairs.
    std::vector<int32_t> ids = {0, 1, 2};
    std::vector<int32_t> roots = {0};
    std::vector<int32_t> faces = {1, 2, 3, 2, 3, 0, 0, 1, 3, 0, 2, 1};
};

// Row counts come from dividing the flat lengths, so ranges must keep a multiple of 2 and faces a
// multiple of 3 entries. A layout cut to 9 face entries is written as a well-formed table of 3
// rows.
void WriteBsh(H5ImageBuilder& b, const std::string& path, const BshLayout& layout = BshLayout()) {
    b.Group(path);
    b.Ints(path + "/children", {layout.children.size()}, layout.children);
    b.Ints(path + "/children_ranges", {layout.ranges.size() / 2, 2}, layout.ranges);
    b.Ints(path + "/ids", {layout.ids.size()}, layout.ids);
    b.Ints(path + "/roots", {layout.roots.size()}, layout.roots);
    b.Ints(path + "/ids_to_triangle_elements", {layout.faces.size() / 3, 3}, layout.faces);
}

template <typename T> std::vector<T> ToVector(const DynamicArray<T>& values) {
    return std::vector<T>(values.begin(), values.end());
}

// Reads Rows() consecutive floats, which is the whole content because the matrix type has exactly
// one column.
std::vector<float> ToVector(const Matrix<float, -1, 1>& values) {
    return std::vector<float>(values.Data(), values.Data() + values.Rows());
}

class ExperimentalModelDataTest : public testing::LogCaptureTest {};

// The image holds a group unrelated to the loader, which shows that absent rom, sample_meshes and
// bsh groups count as empty and not as an error.
TEST_F(ExperimentalModelDataTest, FileWithoutExperimentalGroupsGivesEmptyMaps) {
    H5ImageBuilder b;
    b.Group("mesh").Floats("mesh/coordinates", {1, 3}, {0, 0, 0});
    Error error;
    const ExperimentalModelData data = Load(b, error);
    EXPECT_TRUE(error.IsOK()) << error.ToString();
    EXPECT_TRUE(data.rom.empty() && data.sampleMeshes.empty() && data.bsh.empty());
}

TEST_F(ExperimentalModelDataTest, ReadsEveryKindOfEntry) {
    H5ImageBuilder b;
    WriteNeuralCrom(b, "rom/a", true);
    WriteLinearRom(b, "rom/lin", 6, 2);
    // These two types are passed over without an error even though the groups hold nothing else,
    // whereas an unknown type such as "Linear" fails the load.
    b.Group("rom/poly").StringAttribute("rom/poly", "type", "polynomial_crom");
    b.Group("rom/mix").StringAttribute("rom/mix", "type", "gmm");
    WriteSampleMesh(b, "sample_meshes/s", {0}, {0.5f}, {3, 1}, {1, 2});
    WriteBsh(b, "bsh/contact");
    Error error;
    const ExperimentalModelData data = Load(b, error, TetModel(), Vec3{2, 2, 2});
    // Stops here on failure, because the lookups with at() below would throw on an empty map.
    ASSERT_TRUE(error.IsOK()) << error.ToString();

    ASSERT_EQ(data.rom.size(), 2u) << "nested groups without \"type\" and skipped kinds make no entry";
    const auto& neural = std::get<rom::NeuralNetCromData>(data.rom.at("a"));
    EXPECT_TRUE(neural.transformLayer);
    EXPECT_EQ(neural.latentStateSize, 2);
    EXPECT_EQ(ToVector(neural.latentStateForZeroDisplacement), (std::vector<float>{0.5f, -0.5f}));
    EXPECT_EQ(neural.decoder.decoder.Layers().size(), 2u);
    EXPECT_EQ(neural.decoder.invStandardizeQ[0], 2.0f) << "scaled by 2";
    // The matrix keeps its columns together, so with 4 rows index 4 * 4 is row 0 of column 4, the
    // last position column. The file holds 5 there. Dividing by the scale undoes the larger
    // positions the decoder is given after baking.
    EXPECT_EQ(neural.decoder.decoder.Layers()[0].weight.Data()[4 * 4], 5.0f / 2.0f) << "position column divided by 2";
    ASSERT_TRUE(neural.encoder);
    EXPECT_EQ(neural.encoder->Layers().size(), 1u);
    EXPECT_EQ(neural.encoder->InputDim(), 12) << "three displacement values per node";
    EXPECT_EQ(neural.encoder->OutputDim(), 2);
    // Index 2 is row 0 of column 1, as the encoder has two rows. In the row-major file that is the
    // second value, 2.
    EXPECT_EQ(neural.encoder->Layers()[0].weight.Data()[2], 2.0f) << "encoder weights are not scaled";
    // Means come first and deviations after them, both multiplied by the scale: 1 becomes 2 and 2
    // becomes 4. Scaling these is what lets the encoder weights stay as they are.
    EXPECT_EQ(ToVector(*neural.encoderStandardizeQ), (std::vector<float>{2, 2, 2, 4, 4, 4}));

    const auto& linear = std::get<rom::LinearRomData>(data.rom.at("lin"));
    // The linear group has no "transform_layer" attribute, which reads as false; the neural
    // group's "pivot" reads as true.
    EXPECT_FALSE(linear.transformLayer);
    EXPECT_EQ(linear.basis.Rows(), 6);
    EXPECT_EQ(linear.basis.Cols(), 2);
    EXPECT_EQ(linear.basis.Data()[11], 11.0f) << "the file's values in the file's order, unscaled";

    const rom::SampleMesh& sample = data.sampleMeshes.at("s");
    // The elements stay in file order and are not sorted, so weight 1 still belongs to element 3
    // and weight 2 to element 1.
    EXPECT_EQ(ToVector(sample.boundaryElements), (std::vector<int32_t>{3, 1}));
    EXPECT_EQ(ToVector(sample.boundaryElementWeights), (std::vector<float>{1, 2}));

    const ContactSamplesBsh& bsh = data.bsh.at("contact");
    // Under the hierarchy's own root: file node 0 over file nodes 1 and 2, whose rows 0, 1, 2
    // name faces 3, 2 (nodes reversed) and 1 of the mesh.
    ASSERT_EQ(bsh.size(), 4);
    std::vector<int32_t> sampleIds;
    std::vector<std::vector<int32_t>> children;
    for (int k = 0; k < bsh.size(); ++k) {
        sampleIds.push_back(bsh.GetNodesData()[static_cast<size_t>(k)].sampleId);
        children.push_back(ToVector(bsh.GetChildren()[static_cast<size_t>(k)]));
    }
    // The added root stands for no face and carries -1. Every file node is moved up by one place
    // because of it, so file node 0 is node 1 here.
    EXPECT_EQ(sampleIds, (std::vector<int32_t>{-1, 3, 2, 1}));
    EXPECT_EQ(children, (std::vector<std::vector<int32_t>>{{1}, {2, 3}, {}, {}}));
    EXPECT_EQ(ToVector(bsh.GetParents()), (std::vector<int32_t>{-1, 0, 1, 1}));
    // The inverse of the sample ids, indexed by face: face 3 is held by node 1, face 2 by node 2
    // and face 1 by node 3. No node refers to face 0, hence -1.
    EXPECT_EQ(ToVector(bsh.GetSampleToNode()), (std::vector<int32_t>{-1, 3, 2, 1}));
}

// Entries are keyed by the last part of their path, so "rom/deep/x" and "rom/x" compete for the
// key "x". Their row counts, 3 and 6, tell which one was kept.
TEST_F(ExperimentalModelDataTest, FirstOfTwoEqualNamesStays) {
    H5ImageBuilder b;
    WriteLinearRom(b, "rom/deep/x", 3, 1);
    WriteLinearRom(b, "rom/x", 6, 1);
    // A skipped type on the parent does not stop the search below it; the entry inside is still
    // found.
    b.Group("rom/deep").StringAttribute("rom/deep", "type", "gmm");
    Error error;
    const ExperimentalModelData data = Load(b, error);
    ASSERT_TRUE(error.IsOK()) << error.ToString();
    EXPECT_EQ(std::get<rom::LinearRomData>(data.rom.at("x")).basis.Rows(), 3) << "rom/deep/x is visited first";
}

TEST_F(ExperimentalModelDataTest, BakeTransformRules) {
    // Sine and cosine of 45 degrees. Quaternions are listed x, y, z, w, so {0, 0, h, h} turns by
    // 90 degrees about z and {1, 0, 0, 0} by 180 degrees about x.
    const float h = std::sqrt(0.5f);
    struct Case {
        const char* name;
        bool neural;
        Vec3 scale;
        TransformRT transform;
        const char* message; // null: accepted
    };
    const char* linearMessage =
        "Unsupported linear ROM bake transform: combined rotation and scale must reduce to a nonzero uniform scale.";
    // A linear model is judged by rotation and scale together, and translation does not matter.
    // Turning 180 degrees about x is diag(1, -1, -1), which with scale (1, -1, -1) gives the
    // identity and passes; 90 degrees with scale 2 leaves off-diagonal terms and fails. A neural
    // model takes no rotation or translation at all, only a uniform scale that is finite and not
    // zero.
    const std::vector<Case> cases = {
        {"linear, uniform 2", false, Vec3{2, 2, 2}, Identity(), nullptr},
        {"linear, (1, 2, 1)", false, Vec3{1, 2, 1}, Identity(), linearMessage},
        {"linear, 180 degrees about x with (1, -1, -1)", false, Vec3{1, -1, -1},
         TransformRT{Quaternion{1, 0, 0, 0}, Vec3{}}, nullptr},
        {"linear, 90 degrees with uniform 2", false, Vec3{2, 2, 2}, TransformRT{Quaternion{0, 0, h, h}, Vec3{}},
         linearMessage},
        {"linear, translated", false, Vec3{1, 1, 1}, TransformRT{Quaternion{}, Vec3{5, 0, 0}}, nullptr},
        {"linear, zero scale", false, Vec3{0, 0, 0}, Identity(), linearMessage},
        {"linear, NaN scale", false, Vec3{std::nanf(""), 1, 1}, Identity(), linearMessage},
        {"neural, uniform 2", true, Vec3{2, 2, 2}, Identity(), nullptr},
        {"neural, (1, 2, 1)", true, Vec3{1, 2, 1}, Identity(),
         "When baking scale into a Neural CROM, that scale must be uniform on all axes."},
        {"neural, translated", true, Vec3{1, 1, 1}, TransformRT{Quaternion{}, Vec3{0, 0, 0.5f}},
         "Cannot bake rotation nor translation into a Neural CROM."},
        {"neural, rotated", true, Vec3{1, 1, 1}, TransformRT{Quaternion{0, 0, h, h}, Vec3{}},
         "Cannot bake rotation nor translation into a Neural CROM."},
        {"neural, zero scale", true, Vec3{0, 0, 0}, Identity(), "CROM decoder scale must be finite and non-zero."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        H5ImageBuilder b;
        if (c.neural) {
            // The encoder is optional, so a group with only a decoder is enough for the accepted
            // case.
            WriteNeuralCrom(b, "rom/m", false);
        } else {
            WriteLinearRom(b, "rom/m", 3, 2);
        }
        Error error;
        const ExperimentalModelData data = Load(b, error, TetModel(), c.scale, c.transform);
        if (c.message == nullptr) {
            EXPECT_TRUE(error.IsOK()) << error.ToString();
            EXPECT_EQ(data.rom.size(), 1u);
        } else {
            EXPECT_STREQ(error.GetMessage(), c.message);
        }
    }
}

// The message is a plain pointer that the case does not own; the text must live until
// ExpectMessages returns.
struct BadFileCase {
    const char* name;
    std::function<void(H5ImageBuilder&)> write;
    const char* message;
};

// Runs the cases one by one, with a new builder so that groups do not carry over. The checks are
// not fatal, so a wrong message in one case still lets the following ones run.
void ExpectMessages(const std::vector<BadFileCase>& cases, const ModelData& model = TetModel()) {
    for (const BadFileCase& c : cases) {
        SCOPED_TRACE(c.name);
        H5ImageBuilder b;
        c.write(b);
        // Sharing one Error would make the cases after the first failure return early and report
        // that first message again.
        Error error;
        Load(b, error, model);
        EXPECT_STREQ(error.GetMessage(), c.message);
    }
}

TEST_F(ExperimentalModelDataTest, MalformedRomGroups) {
    // Held in a local because the cases below keep c_str() pointers into it.
    const std::string hdf5Exception = "HDF5 EXCEPTION (see log for details)";
    // The names are compared with case: "linear" and "pivot" are accepted elsewhere, while
    // "Linear" and "Pivot" are rejected here.
    ExpectMessages({
        {"type Linear", [](H5ImageBuilder& b) { b.Group("rom/m").StringAttribute("rom/m", "type", "Linear"); },
         "Invalid ROM type."},
        {"type of two values",
         [](H5ImageBuilder& b) {
             b.Group("rom/m").FloatArrayAttribute("rom/m", "type", {1, 2});
         },
         "Expected a scalar."},
        {"transform layer Pivot",
         [](H5ImageBuilder& b) {
             WriteLinearRom(b, "rom/m", 3, 1);
             b.StringAttribute("rom/m", "transform_layer", "Pivot");
         },
         "Unrecognized transform layer type."},
        {"basis of rank 1",
         [](H5ImageBuilder& b) {
             // "linear biharmonic" is also handled as a linear model, since the load gets as far
             // as the rank of the basis.
             b.Group("rom/m").StringAttribute("rom/m", "type", "linear biharmonic");
             b.Floats("rom/m/basis", {3}, {1, 2, 3});
         },
         "Basis has incorrect number of dimensions."},
        {"no basis", [](H5ImageBuilder& b) { b.Group("rom/m").StringAttribute("rom/m", "type", "linear"); },
         hdf5Exception.c_str()},
        {"no latent state size",
         [](H5ImageBuilder& b) {
             WriteNeuralCrom(b, "rom/m", false);
             // A missing attribute has its own message, while a missing dataset, as in the next
             // case, ends in the general HDF5 one.
             H5Adelete_by_name(b.File(), "rom/m", "latent_state_size", H5P_DEFAULT);
         },
         "Missing required H5 attribute"},
        {"no zero-displacement state",
         [](H5ImageBuilder& b) {
             WriteNeuralCrom(b, "rom/m", false);
             b.Remove("rom/m/latent_state_for_zero_displacement");
         },
         hdf5Exception.c_str()},
        {"no decoder",
         [](H5ImageBuilder& b) {
             WriteNeuralCrom(b, "rom/m", false);
             b.Remove("rom/m/decoder");
         },
         "Neural CROM must contain 'decoder' subgroup"},
        {"latent state of another size",
         [](H5ImageBuilder& b) {
             WriteNeuralCrom(b, "rom/m", false);
             // HDF5 does not create an attribute over one of the same name, so the old value is
             // deleted first.
             H5Adelete_by_name(b.File(), "rom/m", "latent_state_size", H5P_DEFAULT);
             // Three latent values and three position values would need 6 decoder inputs, but the
             // first layer has 5.
             b.IntAttribute("rom/m", "latent_state_size", 3);
         },
         "Neural CROM latent state size does not match its decoder."},
        {"latent state of the largest size",
         [](H5ImageBuilder& b) {
             WriteNeuralCrom(b, "rom/m", false);
             H5Adelete_by_name(b.File(), "rom/m", "latent_state_size", H5P_DEFAULT);
             // Adding the three position inputs to this value goes beyond int32_t, and the load
             // must still report an ordinary mismatch.
             b.IntAttribute("rom/m", "latent_state_size", INT32_MAX);
         },
         "Neural CROM latent state size does not match its decoder."},
        {"encoder without layers",
         [](H5ImageBuilder& b) {
             WriteNeuralCrom(b, "rom/m", false);
             // Writing the subgroup also brings the encoder group into being, and its presence
             // alone makes the loader look for layers.
             testing::WriteStandardization(b, "rom/m/encoder/standardizeQ", {1}, {1});
         },
         "No MLP layers found"},
        {"encoder without standardisation",
         [](H5ImageBuilder& b) {
             WriteNeuralCrom(b, "rom/m", true);
             b.Remove("rom/m/encoder/standardizeQ");
         },
         hdf5Exception.c_str()},
        {"encoder mean and std of other sizes",
         [](H5ImageBuilder& b) {
             WriteNeuralCrom(b, "rom/m", true);
             b.Remove("rom/m/encoder/standardizeQ/std").Floats("rom/m/encoder/standardizeQ/std", {2}, {1, 1});
         },
         "The \"mean\" and \"std\" datasets must be the same size"},
        {"encoder of other input size",
         [](H5ImageBuilder& b) {
             WriteNeuralCrom(b, "rom/m", true);
             b.Remove("rom/m/encoder/standardizeQ");
             // Mean and std agree with each other at two values, so the check of their equal
             // length passes and the comparison with the encoder's input is what fails.
             testing::WriteStandardization(b, "rom/m/encoder/standardizeQ", {1, 1}, {2, 2});
         },
         "Neural CROM encoder sizes do not match its standardization and latent state."},
        {"encoder of three inputs on a four-node mesh",
         [](H5ImageBuilder& b) {
             WriteNeuralCrom(b, "rom/m", true);
             b.Remove("rom/m/encoder/l0");
             // Three inputs would match the three standardization values, but the mesh has four
             // nodes and so needs 12. This case ties the encoder to the node count.
             testing::WriteLayer(b, "rom/m/encoder",
                                 testing::LayerSpec{"l0", 0, 2, 3, {1, 2, 3, 4, 5, 6}, {0, 0}, std::nullopt,
                                                    std::nullopt});
         },
         "Neural CROM encoder sizes do not match its standardization and latent state."},
        {"encoder of another latent size",
         [](H5ImageBuilder& b) {
             WriteNeuralCrom(b, "rom/m", true);
             b.Remove("rom/m/encoder/l0");
             // The 12 inputs are right here; the single output against a latent state of 2 is what
             // is rejected.
             testing::WriteLayer(b, "rom/m/encoder",
                                 testing::LayerSpec{"l0", 0, 1, 12, std::vector<float>(12, 1.0f), {0}, std::nullopt,
                                                    std::nullopt});
         },
         "Neural CROM encoder sizes do not match its standardization and latent state."},
        {"rom is a dataset", [](H5ImageBuilder& b) { b.Floats("rom", {1}, {0}); }, hdf5Exception.c_str()},
    });
}

TEST_F(ExperimentalModelDataTest, MalformedSampleMeshes) {
    const auto sample = [](std::vector<int32_t> volume, std::vector<float> volumeWeights, std::vector<int32_t> boundary,
                           std::vector<float> boundaryWeights) {
        // Captures by value, because the vectors are parameters that are gone by the time the case
        // runs.
        return [=](H5ImageBuilder& b) {
            WriteSampleMesh(b, "sample_meshes/s", volume, volumeWeights, boundary, boundaryWeights);
        };
    };
    const float nan = std::nanf("");
    // The mesh has one element and four boundary faces, so volume index 1 and boundary index 4 are
    // the first invalid ones. The repeated list {3, 5, 3} is out of range as well, yet the repeat
    // is reported, so uniqueness is checked before range.
    ExpectMessages({
        {"volume counts", sample({0}, {1, 2}, {}, {}), "Sample mesh volume element and weight counts must match."},
        {"boundary counts", sample({0}, {1}, {1}, {}), "Sample mesh boundary element and weight counts must match."},
        {"volume repeats", sample({3, 5, 3}, {1, 1, 1}, {}, {}), "Sample mesh volume elements must be unique."},
        {"boundary repeats", sample({}, {}, {1, 1}, {1, 1}), "Sample mesh boundary elements must be unique."},
        {"volume weight infinite", sample({0}, {INFINITY}, {}, {}),
         "Sample mesh volume element weights must be finite."},
        {"boundary weight NaN", sample({}, {}, {0}, {nan}), "Sample mesh boundary element weights must be finite."},
        {"volume element beyond the mesh", sample({1}, {1}, {}, {}), "Sample mesh volume element index out of range."},
        {"negative volume element", sample({-1}, {1}, {}, {}), "Sample mesh volume element index out of range."},
        {"boundary element beyond the faces", sample({}, {}, {4}, {1}),
         "Sample mesh boundary element index out of range."},
        {"weights of rank 2",
         [](H5ImageBuilder& b) {
             WriteSampleMesh(b, "sample_meshes/s", {0}, {1}, {}, {});
             // The replacement still holds exactly one value; only its rank of 2 differs.
             b.Remove("sample_meshes/s/volume_element_weights")
                 .Floats("sample_meshes/s/volume_element_weights", {1, 1}, {1});
         },
         "Array has incorrect number of dimensions."},
        {"missing dataset",
         [](H5ImageBuilder& b) {
             WriteSampleMesh(b, "sample_meshes/s", {0}, {1}, {}, {});
             b.Remove("sample_meshes/s/boundary_elements");
         },
         "HDF5 EXCEPTION (see log for details)"},
    });
}

TEST_F(ExperimentalModelDataTest, MalformedHierarchies) {
    // Starts from a valid layout for each case and applies a single change. The inner capture by
    // value copies the function, whose original is a temporary that ends with the call.
    const auto bsh = [](const std::function<void(BshLayout&)>& change) {
        return [=](H5ImageBuilder& b) {
            BshLayout layout;
            change(layout);
            WriteBsh(b, "bsh/h", layout);
        };
    };
    // With four face rows and three nodes, id 4 and child 3 are the first values past the end.
    // Cutting faces to 9 entries leaves 3 rows against the mesh's 4 boundary faces.
    ExpectMessages({
        {"id -1", bsh([](BshLayout& s) { s.ids[1] = -1; }), "Invalid index found in BSH ids while trying to reindex."},
        {"id past the rows", bsh([](BshLayout& s) { s.ids[1] = 4; }),
         "Invalid index found in BSH ids while trying to reindex."},
        {"face not in the mesh", bsh([](BshLayout& s) { s.faces[0] = 7; }),
         "Face found in BSH that is not in tetrahedral mesh."},
        {"one face too few", bsh([](BshLayout& s) { s.faces.resize(9); }),
         "ids_to_triangle_elements length does not match the number of triangles on this tetrahedral mesh."},
        {"missing face map",
         [](H5ImageBuilder& b) {
             WriteBsh(b, "bsh/h");
             b.Remove("bsh/h/ids_to_triangle_elements");
         },
         "BSH is missing the dataset 'ids_to_triangle_elements'. This dataset is required to map BSH face ids to "
         "tetrahedral-mesh triangle elements."},
        {"ranges of 3 columns",
         [](H5ImageBuilder& b) {
             WriteBsh(b, "bsh/h");
             // The same six numbers in another shape: the column count is checked and not just the
             // total.
             b.Remove("bsh/h/children_ranges").Ints("bsh/h/children_ranges", {2, 3}, {0, 2, 0, 0, 0, 0});
         },
         "Second dimension of array has wrong size."},
        {"ranges of rank 1",
         [](H5ImageBuilder& b) {
             WriteBsh(b, "bsh/h");
             b.Remove("bsh/h/children_ranges").Ints("bsh/h/children_ranges", {6}, {0, 2, 0, 0, 0, 0});
         },
         "Array has incorrect number of dimensions."},
        {"child out of range", bsh([](BshLayout& s) { s.children[1] = 3; }), "BSH node index out of range."},
        {"negative root", bsh([](BshLayout& s) { s.roots[0] = -1; }), "BSH node index out of range."},
        {"range past the children", bsh([](BshLayout& s) { s.ranges[1] = 3; }), "BSH children range out of range."},
        {"negative range start", bsh([](BshLayout& s) { s.ranges[0] = -1; }), "BSH children range out of range."},
        {"a cycle", bsh([](BshLayout& s) {
             // Node 0 owns children entries 0 and 1, nodes 1 and 2. Node 1 owns entry 2, which
             // leads back to node 0, so a walk from the root would not end.
             s.children = {1, 2, 0};
             s.ranges = {0, 2, 2, 3, 0, 0};
         }),
         "BSH node is reachable more than once."},
        {"a node under two parents", bsh([](BshLayout& s) {
             // Entry 2 now names node 2, giving it both node 0 and node 1 as parents.
             s.children = {1, 2, 2};
             s.ranges = {0, 2, 2, 3, 0, 0};
         }),
         "BSH node is reachable more than once."},
        {"a repeated root", bsh([](BshLayout& s) {
             // Listing a leaf twice as a root counts as reaching it twice, just as a second parent
             // does.
             s.roots = {1, 1};
         }),
         "BSH node is reachable more than once."},
        {"fewer ids than nodes", bsh([](BshLayout& s) {
             s.ids = {0, 1};
         }),
         "BSH ids count does not match the number of nodes."},
    });
}

TEST_F(ExperimentalModelDataTest, HierarchyFacesAreTheBoundaryFacesOfTheModelMesh) {
    // Two tetrahedra sharing the face {1, 2, 3}, which is therefore not on the boundary.
    const ModelData model = MeshModel(4, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1}, {0, 1, 2, 3, 1, 2, 3, 4});
    // The six boundary faces in a shuffled order and with mixed node orders, so the expected
    // indices can only come from matching node sets and not from row positions.
    const std::vector<int32_t> rows = {4, 2, 1, 0, 3, 2, 1, 4, 3, 0, 2, 1, 1, 3, 0, 3, 4, 2};
    BshLayout layout;
    layout.children = {1, 2};
    layout.ranges = {0, 2, 0, 0, 0, 0};
    // Picks {3, 4, 2}, {4, 2, 1} and {0, 2, 1} for the three file nodes, which covers faces of
    // both tetrahedra.
    layout.ids = {5, 0, 3};
    layout.faces = rows;
    H5ImageBuilder b;
    WriteBsh(b, "bsh/h", layout);
    Error error;
    const ExperimentalModelData data = Load(b, error, model);
    ASSERT_TRUE(error.IsOK()) << error.ToString();

    // The face index of a row is its position in the mesh's own boundary list.
    const TetrahedralMesh mesh(
        Span<const NdArray<float, 3>>(reinterpret_cast<const NdArray<float, 3>*>(model.mesh->coordinates.data()), 5),
        Span<const NdArray<int, 4>>(reinterpret_cast<const NdArray<int, 4>*>(model.mesh->connectivity.data()), 2));
    // Sorts the nodes on both sides, so rotation and orientation do not matter: row 0, {4, 2, 1},
    // matches the mesh face with nodes 1, 2 and 4.
    const auto faceOfRow = [&](int32_t row) {
        std::vector<int32_t> wanted(rows.begin() + 3 * row, rows.begin() + 3 * row + 3);
        std::sort(wanted.begin(), wanted.end());
        const std::vector<NdArray<int, 3>>& faces = mesh.GetBoundaryFacesConnectivity();
        for (size_t f = 0; f < faces.size(); ++f) {
            std::vector<int32_t> nodes(faces[f].begin(), faces[f].end());
            std::sort(nodes.begin(), nodes.end());
            if (nodes == wanted) {
                // The cast keeps this return the same type as the -1 below; a lambda with two
                // different deduced return types does not compile.
                return static_cast<int32_t>(f);
            }
        }
        return -1;
    };
    // Two tetrahedra have 8 faces, and the shared one takes away 2.
    ASSERT_EQ(mesh.GetBoundaryFacesConnectivity().size(), 6u);
    const ContactSamplesBsh& bsh = data.bsh.at("h");
    ASSERT_EQ(bsh.size(), 4);
    // Starts at 1 because node 0 is the added root; node k here is file node k - 1.
    for (int k = 1; k < 4; ++k) {
        EXPECT_EQ(bsh.GetNodesData()[static_cast<size_t>(k)].sampleId,
                  faceOfRow(layout.ids[static_cast<size_t>(k - 1)]))
            << k;
    }

    // The number of rows stays at six, so the length check passes and the lookup of the face
    // itself has to fail. An inner face belongs to the mesh but is not a valid contact face.
    BshLayout interior = layout;
    interior.faces[0] = 3; // row 0 becomes {3, 2, 1}, the shared face
    H5ImageBuilder withInterior;
    WriteBsh(withInterior, "bsh/h", interior);
    Error interiorError;
    Load(withInterior, interiorError, model);
    EXPECT_STREQ(interiorError.GetMessage(), "Face found in BSH that is not in tetrahedral mesh.");
}

TEST_F(ExperimentalModelDataTest, HierarchiesNeedABuildableTetrahedralMesh) {
    const auto write = [](H5ImageBuilder& b) { WriteBsh(b, "bsh/h"); };
    // The coordinates describe nodes 0 to 3, so index 4 is the first one outside.
    ExpectMessages(
        {{"a node beyond the coordinates", write, "Mesh connectivity refers to a node outside the coordinates."}},
        MeshModel(4, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 1, 2, 4}));
    // All four nodes lie in the plane z = 0, which gives a volume of zero.
    ExpectMessages({{"a flat tetrahedron", write, "Tetrahedral mesh contains a degenerate tetrahedron."}},
                   MeshModel(4, {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0}, {0, 1, 2, 3}));
    ExpectMessages({{"part of a tetrahedron", write, "Model mesh is not a whole number of nodes and tetrahedra."}},
                   MeshModel(4, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 1, 2, 3, 0}));
    // Boundary indices are checked against the mesh's faces, so this sample needs the mesh built
    // too. Eight coordinates do not divide into nodes of three.
    ExpectMessages({{"boundary sample on a mesh that cannot be built",
                     [](H5ImageBuilder& b) { WriteSampleMesh(b, "sample_meshes/s", {}, {}, {0}, {1}); },
                     "Model mesh is not a whole number of nodes and tetrahedra."}},
                   MeshModel(4, {0, 0, 0, 1, 0, 0, 0, 1}, {0, 1, 2, 3}));
}

TEST_F(ExperimentalModelDataTest, HierarchiesAreReadOnlyForTetrahedralMeshes) {
    H5ImageBuilder b;
    BshLayout broken;
    // On a tetrahedral mesh a negative id fails the load, so success here shows that the group is
    // not read for a triangle mesh.
    broken.ids[0] = -5;
    WriteBsh(b, "bsh/h", broken);
    Error error;
    const ExperimentalModelData data = Load(b, error, TriangleModel());
    EXPECT_TRUE(error.IsOK()) << error.ToString();
    EXPECT_TRUE(data.bsh.empty());
}

TEST_F(ExperimentalModelDataTest, OpeningFailuresAndAFailedError) {
    const std::string text = "sample_meshes, but as text";
    Error notHdf5;
    hdf5::LoadExperimentalModelDataFromBytes(Span<const char>(text.data(), text.size()), TetModel(), Vec3{1, 1, 1},
                                             Identity(), notHdf5);
    EXPECT_STREQ(notHdf5.GetMessage(), "Not a valid HDF5 file");

    testing::Hdf5TestDir dir;
    Error missing;
    hdf5::LoadExperimentalModelDataFromFile((dir.path() / "none.h5").string(), TetModel(), Vec3{1, 1, 1}, Identity(),
                                            missing);
    EXPECT_STREQ(missing.GetMessage(), "File not found");

    H5ImageBuilder b;
    WriteLinearRom(b, "rom/m", 3, 1);
    const std::vector<char> bytes = b.Image();
    const std::string path = (dir.path() / "model.tarvo.h5").string();
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before it is loaded. Binary mode keeps the bytes from being altered by newline translation.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    Error fromFile;
    EXPECT_EQ(hdf5::LoadExperimentalModelDataFromFile(path, TetModel(), Vec3{1, 1, 1}, Identity(), fromFile).rom.size(),
              1u);
    EXPECT_TRUE(fromFile.IsOK()) << fromFile.ToString();

    Error failed;
    TARVO_SET_ERROR(failed, "earlier");
    // These bytes loaded with one entry just above, so the empty result comes from the earlier
    // error alone, and its message must not be overwritten.
    EXPECT_TRUE(
        hdf5::LoadExperimentalModelDataFromBytes(Span<const char>(bytes), TetModel(), Vec3{1, 1, 1}, Identity(), failed)
            .rom.empty());
    EXPECT_STREQ(failed.GetMessage(), "earlier");
}

} // namespace
} // namespace tarvo
