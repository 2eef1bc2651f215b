/*
 * Checks how CROM decoder networks are loaded from HDF5 files, both well-formed and malformed. A
 * test describes a network as LayerSpec values, WriteDecoder puts them into an H5ImageBuilder, and
 * the fixture turns the builder into a file on disk and runs the loader on it. The test then
 * inspects the returned model or compares the whole text of the Error. The builder has to be
 * complete before Load is called, because its image is taken at that moment.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "context/crom_fixtures.h"
#include "utils/hdf5_test_dir.h"
#include "utils/log_capture.h"

#include "shape/tarvo_hdf5.h"

namespace tarvo {
namespace {

using testing::H5ImageBuilder;
using testing::LayerSpec;

// Gives each test its own directory member and file counter; GoogleTest constructs a new fixture
// object per test, so numbering restarts at decoder0.h5.
class CromDecoderTest : public testing::LogCaptureTest {
protected:
    // Writes the builder's current image to a new file and returns its path. The counter moves on
    // with each call, so loading one builder twice in a test yields decoder0.h5 and decoder1.h5
    // instead of overwriting the first.
    std::string Save(H5ImageBuilder& b) {
        const std::string path = (_dir.path() / ("decoder" + std::to_string(_count++) + ".h5")).string();
        const std::vector<char> bytes = b.Image();
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the loader opens it. Binary mode keeps newline bytes in the image from
        // being translated on platforms that do so.
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    // Saves the builder and loads the given group from that file. On failure the optional is empty
    // and the reason is in error.
    std::optional<CromDecoderModel> Load(H5ImageBuilder& b, float scale, Error& error,
                                         const char* group = "nets/decoder") {
        return hdf5::LoadCromDecoderModel(Save(b), group, scale, error);
    }

    testing::Hdf5TestDir _dir;
    int _count = 0;
};

TEST_F(CromDecoderTest, LoadsLayersInIndexOrderWithTheScaleFoldedIn) {
    std::vector<LayerSpec> layers = testing::TwoLayerDecoder();
    // Indices decide the order, not group names or file order.
    layers[0].group = "z_first";
    // 5 and 9 show that indices need neither start at zero nor be consecutive; their order is what
    // counts. The group names sort the opposite way, so a loader going by name would swap the
    // layers.
    layers[0].index = 5;
    layers[1].group = "a_second";
    layers[1].index = 9;
    H5ImageBuilder b;
    testing::WriteDecoder(b, "nets/decoder", layers);
    // This group has a name attribute but no index. It must be passed over, hence the expected
    // layer count of 2 below.
    b.Group("nets/decoder/m_other").StringAttribute("nets/decoder/m_other", "name", "Dropout");

    Error error;
    const std::optional<CromDecoderModel> unscaled = Load(b, 1.0f, error);
    ASSERT_TRUE(unscaled) << error.ToString();
    ASSERT_EQ(unscaled->decoder.Layers().size(), 2u);
    EXPECT_EQ(unscaled->decoder.InputDim(), 5);
    EXPECT_EQ(unscaled->decoder.OutputDim(), 3);
    const ai::MlpLayer& first = unscaled->decoder.Layers()[0];
    EXPECT_EQ(first.outputDim, 4);
    EXPECT_EQ(first.inputDim, 5);
    ASSERT_EQ(first.weight.Rows(), 4);
    ASSERT_EQ(first.weight.Cols(), 5);
    // Column-major: (r, c) at r + 4 c; the file's row-major (r, c) is r * 5 + c + 1.
    EXPECT_EQ(first.weight.Data()[1 + 4 * 2], 1 * 5 + 2 + 1.0f);
    EXPECT_EQ(first.bias[3], 0.4f);
    EXPECT_EQ(first.activation.kind, ai::ActivationType::Elu);
    EXPECT_EQ(first.activation.alpha, 0.5f);
    EXPECT_EQ(unscaled->decoder.Layers()[1].activation.kind, ai::ActivationType::Identity);
    // Six values for three outputs: the mean and the std contribute three each.
    ASSERT_EQ(unscaled->invStandardizeQ.Rows(), 6);
    EXPECT_EQ(std::vector<float>(unscaled->invStandardizeQ.Data(), unscaled->invStandardizeQ.Data() + 6),
              (std::vector<float>{1, 2, 3, 4, 5, 6}));

    const std::optional<CromDecoderModel> scaled = Load(b, -2.0f, error);
    ASSERT_TRUE(scaled) << error.ToString();
    // The last three of the five inputs are the position, so columns 2 to 4 of the first layer are
    // divided by the scale and columns 0 and 1 are kept. In row 1, column 1 stays 7 while column 2
    // goes from 8 to 8 / -2 = -4.
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 5; ++c) {
            const float file = r * 5 + c + 1.0f;
            EXPECT_EQ(scaled->decoder.Layers()[0].weight(r, c), c >= 2 ? file / -2.0f : file) << r << "," << c;
        }
    }
    // The standardisation values are multiplied by the scale, the last one being 6 * -2 = -12.
    EXPECT_EQ(scaled->invStandardizeQ[5], -12.0f);
    EXPECT_EQ(scaled->decoder.Layers()[1].weight(0, 0), 1.0f) << "later layers keep their weights";
}

TEST_F(CromDecoderTest, LoadedNetworkEvaluatesAndTheScaleMovesOnlyThePosition) {
    H5ImageBuilder b;
    testing::WriteDecoder(b, "nets/decoder", testing::TwoLayerDecoder());
    Error error;
    const std::optional<CromDecoderModel> unscaled = Load(b, 1.0f, error);
    const std::optional<CromDecoderModel> scaled = Load(b, -2.0f, error);
    ASSERT_TRUE(unscaled && scaled) << error.ToString();
    // Position z = -1: z0 = (-4.9, -9.8, -14.7, -19.6), a0 = 0.5 (e^z0 - 1), y_i = sum(a0) + (1, 2, 3)_i - 1
    // with sum(a0) = 0.5 (e^-4.9 + e^-9.8 + e^-14.7 + e^-19.6) - 2 = -1.9962488.
    Matrix<float, -1, 1> x(5);
    // With the other inputs at zero, just the last weight column (5, 10, 15, 20) and the biases
    // reach the activation.
    x.SetZero();
    x[4] = -1.0f;
    Matrix<float, -1, 1> y(3);
    unscaled->decoder.Forward(x, y.View());
    const float expected[3] = {-0.9962488f, 0.0037512f, 1.0037512f};
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(y[i], expected[i], 1e-6f) << i;
    }
    // The same point in the model scaled by -2.
    x[4] = 2.0f;
    Matrix<float, -1, 1> fromScaled(3);
    scaled->decoder.Forward(x, fromScaled.View());
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(fromScaled[i], expected[i], 1e-6f) << i;
    }
}

TEST_F(CromDecoderTest, EmptyStandardizationWithAZeroOutputNetwork) {
    H5ImageBuilder b;
    // Zero outputs and three inputs, the fewest the loader accepts for a first layer. The empty
    // mean and std match the output size of 0, so this loads instead of failing.
    testing::WriteDecoder(b, "dec", {LayerSpec{"only", 0, 0, 3, {}, {}, std::nullopt, std::nullopt}}, {}, {});
    Error error;
    const std::optional<CromDecoderModel> model = Load(b, 1.0f, error, "dec");
    ASSERT_TRUE(model) << error.ToString();
    EXPECT_EQ(model->invStandardizeQ.Rows(), 0);
}

TEST_F(CromDecoderTest, ScaleMustBeFiniteAndAboveOneMillionth) {
    // The limit applies to the magnitude and is exclusive: 1e-6 itself is refused, and so is
    // -1e-7, while -2 loads in the tests above. The network is valid, so the scale is the sole
    // cause of failure.
    for (const float scale : {1e-6f, -1e-7f, 0.0f, std::numeric_limits<float>::infinity(), std::nanf("")}) {
        SCOPED_TRACE(scale);
        H5ImageBuilder b;
        testing::WriteDecoder(b, "nets/decoder", testing::TwoLayerDecoder());
        Error error;
        EXPECT_FALSE(Load(b, scale, error));
        EXPECT_STREQ(error.GetMessage(), "CROM decoder scale must be finite and non-zero.");
    }
}

// One way to spoil the valid two-layer decoder, with the exact message expected for it.
struct BadDecoderCase {
    const char* name;
    // Runs before the decoder is written, so it can edit the layer list or add objects of its own
    // to the builder.
    std::function<void(H5ImageBuilder&, std::vector<LayerSpec>&)> change;
    const char* message;
};

TEST_F(CromDecoderTest, MalformedNetworksGiveTheirMessages) {
    const std::string d = "nets/decoder";
    const std::vector<BadDecoderCase> cases = {
        {"a group without a name", [&](H5ImageBuilder& b, auto&) { b.Group(d + "/unnamed"); },
         "Missing required H5 attribute"},
        {"an activation without a name", [&](H5ImageBuilder& b, auto&) { b.Group(d + "/layer_b/activation/inner"); },
         "Missing required H5 attribute"},
        {"a name of two values",
         [&](H5ImageBuilder& b, auto&) {
             b.Group(d + "/pair").FloatArrayAttribute(d + "/pair", "name", {1, 2});
         },
         "Expected a scalar."},
        {"an empty name", [&](H5ImageBuilder& b, auto&) { b.Group(d + "/e").StringAttribute(d + "/e", "name", ""); },
         "Empty MLP layer name"},
        {"a negative index", [](H5ImageBuilder&, auto& layers) { layers[1].index = -1; }, "Invalid MLP layer index"},
        {"a weight of rank 1",
         [&](H5ImageBuilder& b, auto&) {
             // Named Linear and given an index, so the group is taken for a layer and its datasets
             // are read.
             b.Group(d + "/bad").StringAttribute(d + "/bad", "name", "Linear").IntAttribute(d + "/bad", "index", 7);
             b.Floats(d + "/bad/weight", {9}, std::vector<float>(9));
             b.Floats(d + "/bad/bias", {3}, {0, 0, 0});
         },
         "Dataset has incorrect number of dimensions."},
        {"a weight declaring far more than the file holds",
         [&](H5ImageBuilder& b, auto&) {
             b.Group(d + "/bad").StringAttribute(d + "/bad", "name", "Linear").IntAttribute(d + "/bad", "index", 7);
             // Declares 1048576 * 64, about 67 million elements, but supplies no values.
             b.Floats(d + "/bad/weight", {hsize_t(1) << 20, 64}, {});
             b.Floats(d + "/bad/bias", {3}, {0, 0, 0});
         },
         "Dataset is larger than the file can hold."},
        {"a bias of rank 2",
         [&](H5ImageBuilder& b, auto& layers) {
             layers[1].group = "later";
             b.Group(d + "/bad").StringAttribute(d + "/bad", "name", "Linear").IntAttribute(d + "/bad", "index", 7);
             b.Floats(d + "/bad/weight", {3, 3}, std::vector<float>(9));
             // Holds the right number of values for three outputs, so the rank alone is wrong.
             b.Floats(d + "/bad/bias", {1, 3}, {0, 0, 0});
         },
         "Array has incorrect number of dimensions."},
        {"ELU in capitals", [](H5ImageBuilder&, auto& layers) { layers[0].activationKind = "ELU"; },
         "Only ELU and identity activation are supported."},
        {"ELU without alpha", [](H5ImageBuilder&, auto& layers) { layers[0].alpha.reset(); },
         "Missing required H5 attribute"},
        {"no layers", [](H5ImageBuilder&, auto& layers) { layers.clear(); }, "No MLP layers found."},
        {"first layer of 2 inputs",
         [](H5ImageBuilder&, auto& layers) {
             layers[0].inputs = 2;
             // 4 outputs * 2 inputs = 8 values keep the weight consistent with its shape, leaving
             // the input count as the one error.
             layers[0].weight.resize(8);
         },
         "CROM decoder's first layer must have at least 3 input columns."},
        {"layers that do not chain",
         [](H5ImageBuilder&, auto& layers) {
             layers[1].inputs = 2;
             // 3 outputs * 2 inputs = 6 values; the layer is sound by itself but takes 2 inputs
             // where the previous one gives 4.
             layers[1].weight.resize(6);
         },
         "MLP layer sizes do not chain."},
        {"a bias shorter than the outputs", [](H5ImageBuilder&, auto& layers) { layers[0].bias.pop_back(); },
         "MLP layer bias size does not match its weight rows."},
        {"outputs other than the standardisation",
         [](H5ImageBuilder&, auto& layers) {
             layers[1].outputs = 2;
             // 2 outputs * 4 inputs = 8 values and a bias of 2 make a valid network that disagrees
             // just with the three-value mean and std.
             layers[1].weight.resize(8);
             layers[1].bias.resize(2);
         },
         "CROM decoder output size does not match the \"mean\" and \"std\" size."},
        {"an activation that is a dataset", [](H5ImageBuilder&, auto& layers) { layers[1].activationKind.reset(); },
         "HDF5 EXCEPTION (see log for details)"},
        // Walks over the groups below a network are bounded; groups of other names are no layers
        // and would otherwise be walked over to the end.
        {"groups nested 40 deep",
         [&](H5ImageBuilder& b, auto&) {
             std::string path = d;
             for (int depth = 0; depth < 40; ++depth) {
                 path += "/g";
                 // The name attribute is needed at each level, or the missing attribute would be
                 // reported instead of the depth.
                 b.Group(path).StringAttribute(path, "name", "Other");
             }
         },
         "HDF5 groups are nested too deeply."},
        {"4100 groups",
         [&](H5ImageBuilder& b, auto&) {
             // These are siblings, so the nesting stays shallow and the count is what trips the
             // limit.
             for (int i = 0; i < 4100; ++i) {
                 const std::string path = d + "/g" + std::to_string(i);
                 b.Group(path).StringAttribute(path, "name", "Other");
             }
         },
         "HDF5 group holds too many objects."},
    };
    for (const BadDecoderCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case so that one case's edits do not carry over into the next.
        std::vector<LayerSpec> layers = testing::TwoLayerDecoder();
        H5ImageBuilder b;
        b.Group(d);
        // Must come before WriteDecoder, which reads the layers; later edits to them would have no
        // effect on the file.
        c.change(b, layers);
        testing::WriteDecoder(b, d, layers);
        // This case needs a step after WriteDecoder and is recognised by its name, so the string
        // here and the one in the table must be changed together.
        if (std::string(c.name) == "an activation that is a dataset") {
            b.Floats(d + "/layer_b/activation", {1}, {0});
        }
        Error error;
        EXPECT_FALSE(Load(b, 1.0f, error));
        EXPECT_STREQ(error.GetMessage(), c.message);
    }
}

TEST_F(CromDecoderTest, MissingPartsAndFiles) {
    // Writes a file through the callback, loads the group and expects failure with exactly this
    // message.
    const auto expectMessage = [&](const std::function<void(H5ImageBuilder&)>& write, const char* group,
                                   const char* message) {
        SCOPED_TRACE(message);
        H5ImageBuilder b;
        write(b);
        Error error;
        EXPECT_FALSE(Load(b, 1.0f, error, group));
        EXPECT_STREQ(error.GetMessage(), message);
    };
    const auto decoder = [](H5ImageBuilder& b) {
        testing::WriteDecoder(b, "nets/decoder", testing::TwoLayerDecoder());
    };
    // A missing last component, a missing parent and an empty path are all reported the same way.
    expectMessage(decoder, "nets/missing", "Group not found for CROM decoder model");
    expectMessage(decoder, "none/decoder", "Group not found for CROM decoder model");
    expectMessage(decoder, "", "Group not found for CROM decoder model");
    expectMessage(
        [&](H5ImageBuilder& b) {
            // Writes the complete decoder first, so the object removed next is the one thing
            // absent.
            decoder(b);
            b.Remove("nets/decoder/invStandardizeQ");
        },
        "nets/decoder", "HDF5 EXCEPTION (see log for details)");
    expectMessage(
        [&](H5ImageBuilder& b) {
            decoder(b);
            b.Remove("nets/decoder/layer_a/weight");
        },
        "nets/decoder", "HDF5 EXCEPTION (see log for details)");
    expectMessage(
        [&](H5ImageBuilder& b) {
            // Neither 5 nor 6 fits the three outputs, yet the expected message is about the two
            // differing from each other, so that comparison has to come before the one with the
            // output size.
            testing::WriteDecoder(b, "nets/decoder", testing::TwoLayerDecoder(), {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5, 6});
        },
        "nets/decoder", "The \"mean\" and \"std\" datasets must be the same size");

    Error missing;
    // Calls the loader directly, since Load would create the file first.
    EXPECT_FALSE(hdf5::LoadCromDecoderModel((_dir.path() / "none.h5").string(), "d", 1.0f, missing));
    EXPECT_STREQ(missing.GetMessage(), "File not found");
    Error failed;
    // An Error that is already set keeps its first message: the file is missing here too, but
    // "earlier" must survive. Use a fresh Error wherever a specific message is expected.
    TARVO_SET_ERROR(failed, "earlier");
    EXPECT_FALSE(hdf5::LoadCromDecoderModel((_dir.path() / "none.h5").string(), "d", 1.0f, failed));
    EXPECT_STREQ(failed.GetMessage(), "earlier");
}

} // namespace
} // namespace tarvo
