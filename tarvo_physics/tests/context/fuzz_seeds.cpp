// Writes the seed files of the HDF5 readers' fuzz corpus (one valid file of each format).
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "context/crom_fixtures.h"
#include "tarvo_core/utils/group_rw_h5.h"

namespace {

using tarvo::testing::H5ImageBuilder;

// Opens in binary mode so that no byte is translated, and replaces a file of the same name, so a
// rerun refreshes the seeds. The folder must already exist, since a file stream creates none.
void Save(const std::string& folder, const char* name, const std::vector<char>& bytes) {
    std::ofstream(folder + "/" + name, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Both variants describe the same two links and three joints with equal values. The flag changes
// only the names of the axes and parents datasets and the padding of the joint types, so the two
// seeds lead a reader down different branches.
std::vector<char> MeshTransforms(bool olderNames) {
    H5ImageBuilder b;
    b.Floats("rotations", {2, 4}, {0, 0, 0, 1, 0, 0, 1, 0});
    b.Floats("translations", {2, 3}, {1, 2, 3, 4, 5, 6});
    b.Floats("joint_xyzs", {3, 3}, {0, 0, 0, 1, 1, 1, 2, 2, 2});
    b.Floats(olderNames ? "joint_axiss" : "joint_axes", {3, 3}, {0, 0, 1, 0, 1, 0, 1, 0, 0});
    b.Strings("joint_types", {"free", "revolute", "cycle"}, olderNames ? H5T_STR_SPACEPAD : H5T_STR_NULLTERM, 10);
    // Three joints minus two links leave one cycle joint, hence one row.
    b.Ints("cycle_joints", {1, 2}, {1, 0});
    // One parent per link: -1 marks a link without a parent, and link 1 hangs on link 0.
    b.Ints(olderNames ? "joint_parents" : "link_parents", {2}, {-1, 0});
    b.Floats("joint_lowers", {3, 3}, {-1, -1, -1, -1, -1, -1, 0, 0, 0});
    b.Floats("joint_uppers", {3, 3}, {1, 1, 1, 1, 1, 1, 0, 0, 0});
    b.Strings("joint_names", {"root", "elbow", "loop"});
    b.Strings("link_names", {"base", "arm"}, H5T_STR_NULLPAD, 8);
    return b.Image();
}

std::vector<char> Experimental() {
    H5ImageBuilder b;
    const std::string neural = "rom/neural";
    b.Group(neural)
        .StringAttribute(neural, "type", "neural_net_crom")
        .StringAttribute(neural, "transform_layer", "pivot");
    b.IntAttribute(neural, "latent_state_size", 2);
    // The length has to agree with the latent_state_size of 2 written just above.
    b.Floats(neural + "/latent_state_for_zero_displacement", {2}, {0.5f, -0.5f});
    tarvo::testing::WriteDecoder(b, neural + "/decoder", tarvo::testing::TwoLayerDecoder());
    b.Group(neural + "/encoder");
    // An encoder of the whole displacement field of a four-node tetrahedron.
    std::vector<float> encoderWeight(2 * 12);
    // Gives the weights the distinct values 1 to 24: two rows for the latent size, twelve columns
    // for three displacement components at each of four nodes.
    for (size_t i = 0; i < encoderWeight.size(); ++i) {
        encoderWeight[i] = float(i + 1);
    }
    tarvo::testing::WriteLayer(b, neural + "/encoder",
                               {"l0", 0, 2, 12, encoderWeight, {0, 0}, std::nullopt, std::nullopt});
    tarvo::testing::WriteStandardization(b, neural + "/encoder/standardizeQ", {1, 1, 1}, {2, 2, 2});
    b.Group("rom/linear").StringAttribute("rom/linear", "type", "linear");
    b.Floats("rom/linear/basis", {3, 2}, {1, 2, 3, 4, 5, 6});
    b.Group("rom/other").StringAttribute("rom/other", "type", "gmm");
    b.Group("sample_meshes/s");
    b.Ints("sample_meshes/s/volume_elements", {1}, {0});
    b.Floats("sample_meshes/s/volume_element_weights", {1}, {1});
    b.Ints("sample_meshes/s/boundary_elements", {2}, {3, 1});
    b.Floats("sample_meshes/s/boundary_element_weights", {2}, {0.5f, 0.5f});
    b.Group("bsh/h");
    b.Ints("bsh/h/children", {2}, {1, 2});
    // Row 0 spans the first two entries of children, which are 1 and 2; the empty ranges of rows 1
    // and 2 make those two leaves.
    b.Ints("bsh/h/children_ranges", {3, 2}, {0, 2, 0, 0, 0, 0});
    b.Ints("bsh/h/ids", {3}, {0, 1, 2});
    b.Ints("bsh/h/roots", {1}, {0});
    // The four faces of a tetrahedron, where row i leaves out node i.
    b.Ints("bsh/h/ids_to_triangle_elements", {4, 3}, {1, 2, 3, 2, 3, 0, 0, 1, 3, 0, 2, 1});
    return b.Image();
}

bool GroupWriterFile(const std::string& path) {
    tarvo::Error error;
    std::unique_ptr<tarvo::GroupWriter> writer = tarvo::CreateGroupWriterHDF5(path, error);
    if (!writer) {
        return false;
    }
    {
        // The enclosing block ends this scope object's life before the writer is moved away below.
        tarvo::GroupWriter::GroupScope mesh = writer->EnterGroup("mesh", error);
        const std::vector<float> coordinates = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
        const std::vector<uint64_t> dims = {4, 3};
        writer->WriteDataset("coordinates", tarvo::Span<const float>(coordinates), tarvo::Span<const uint64_t>(dims),
                             error);
        writer->WriteAttribute("units", "m", error);
        const std::vector<int32_t> connectivity = {0, 1, 2, 3};
        const std::vector<uint64_t> four = {4};
        writer->WriteDataset("connectivity", tarvo::Span<const int32_t>(connectivity),
                             tarvo::Span<const uint64_t>(four), error);
        const std::vector<std::string> names = {"a", "abc", ""};
        const std::vector<uint64_t> three = {3};
        writer->WriteDataset("names", tarvo::Span<const std::string>(names), tarvo::Span<const uint64_t>(three), error);
        const std::vector<double> origin = {1.0};
        writer->WriteAttribute("origin", tarvo::Span<const double>(origin), error);
    }
    // All the calls above share one error, which is looked at only after the writer has finished.
    tarvo::FinishGroupWriter(std::move(writer), error);
    return error.IsOK();
}

} // namespace

// Exits with 2 on a wrong argument count and with 1 if the group writer's file fails, by which
// time the other three seeds have been saved.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    Save(folder, "mesh_transforms.h5", MeshTransforms(false));
    Save(folder, "mesh_transforms_older_names.h5", MeshTransforms(true));
    Save(folder, "experimental_model_data.h5", Experimental());
    return GroupWriterFile(folder + "/group_writer.h5") ? 0 : 1;
}
