/*
 * Exercises saving and loading of a ModelData in HDF5 form, against files kept in a test
 * directory. Models saved by the library are read back and compared whole, while older or
 * malformed layouts are first written group by group with FileBuilder and then loaded. A builder
 * must be destroyed before its file is read, which is why it sits in its own block, and group
 * scopes opened from it must end before it does. Failures are checked through the Error that a
 * call fills in, and deprecated layouts through the captured log messages. Tables of cases pair
 * one small defect with the exact message it must give.
 */
#include "tarvo_core/geometry/model_utils_hdf5.h"

#include <gtest/gtest.h>

#include <H5Cpp.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "geometry/model_test_util.h"
#include "tarvo_core/utils/group_rw_h5.h"
#include "tarvo_core/utils/hdf5_utils.h"
#include "utils/hdf5_test_dir.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using testing::MakeFullModel;
using testing::ReadAll;
using testing::WarningTexts;

// Writes a file through the group layer, the way hand-made or older model files look.
class FileBuilder {
public:
    // Passes _error into the creation call, so _error has to be constructed before _writer. Member
    // declaration order, not the initializer, guarantees that.
    explicit FileBuilder(const fs::path& path) : _writer(CreateGroupWriterHDF5(path.string(), _error)) {}
    // Finishing the writer is what ends the file. All earlier writes share the same Error, so this
    // one check also covers them, and a test whose input could not be written fails here instead
    // of being mistaken for a reader result.
    ~FileBuilder() {
        FinishGroupWriter(std::move(_writer), _error);
        EXPECT_TRUE(_error.IsOK()) << _error.ToString();
    }
    // The group stays current for as long as the returned scope lives, and a group entered
    // meanwhile becomes its child. The result must therefore be kept in a variable: a discarded
    // scope would close at once and later writes would land in the parent.
    GroupWriter::GroupScope Group(const char* name) { return _writer->EnterGroup(name, _error); }
    // Values and dims are given separately so that a test can choose a wrong shape freely. The
    // product of dims still has to equal the number of values: 12 floats go with {4, 3}.
    void Floats(const char* name, std::vector<float> values, std::vector<uint64_t> dims) {
        _writer->WriteDataset(name, Span<const float>(values.data(), values.size()),
                              Span<const uint64_t>(dims.data(), dims.size()), _error);
    }
    void Ints(const char* name, std::vector<int32_t> values, std::vector<uint64_t> dims) {
        _writer->WriteDataset(name, Span<const int32_t>(values.data(), values.size()),
                              Span<const uint64_t>(dims.data(), dims.size()), _error);
    }
    // A braced list of several numbers selects this overload. A single number has to be spelled as
    // a std::vector<float>, since {3.0f} would match the int32_t overload better and then fail to
    // compile as a narrowing conversion.
    void Attr(const char* name, std::vector<float> values) {
        _writer->WriteAttribute(name, Span<const float>(values.data(), values.size()), _error);
    }
    // Writes an attribute of one integer, the encoding that older files use for enumerations.
    void Attr(const char* name, int32_t value) {
        _writer->WriteAttribute(name, Span<const int32_t>(&value, 1), _error);
    }
    void Attr(const char* name, const char* text) { _writer->WriteAttribute(name, std::string_view(text), _error); }
    // Fills the current group with a minimal valid mesh of four nodes and one element. Cases that
    // damage some other part start from it, so that the mesh itself gives no error first.
    void Tetrahedron() {
        Floats("coordinates", {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}, {4, 3});
        Ints("connectivity", {0, 1, 2, 3}, {1, 4});
    }

private:
    // Declared before _writer because the constructor uses it to create the writer; swapping the
    // two would hand over an Error that is not yet constructed.
    Error _error;
    std::unique_ptr<GroupWriter> _writer;
};

class ModelHdf5 : public testing::LogCaptureTest {
protected:
    fs::path File(const char* name) const { return _dir.path() / name; }

    // Starts from a default model on each call and returns it even when loading failed, so callers
    // must look at error before trusting the contents.
    ModelData Load(const fs::path& path, Error& error) {
        ModelData model;
        model::LoadFromFileUnvalidatedH5(model, path.string(), error);
        return model;
    }

    testing::Hdf5TestDir _dir;
};

TEST_F(ModelHdf5, EveryMemberReadsBackEqualFromFileAndFromBytes) {
    const ModelData model = MakeFullModel();
    const fs::path path = File("full.tarvo.h5");
    Error error;
    model::SaveToFileH5(ModelDataView(model), path.string(), error);
    ASSERT_TRUE(error.IsOK()) << error.ToString();

    const ModelData fromFile = Load(path, error);
    ASSERT_TRUE(error.IsOK()) << error.ToString();
    EXPECT_EQ(fromFile, model);
    // Entry order matters as well as content. HDF5 can list a group by name, which would move a
    // name such as zeta behind those that sort earlier, so the first entry is checked explicitly.
    EXPECT_EQ(fromFile.blending->front().sourceShape, "zeta");

    const std::vector<char> bytes = ReadAll(path);
    ModelData fromBytes;
    fromBytes.sphere = Sphere{}; // reset before reading
    // Reads the same file contents from memory, so both entry points have to agree on the result.
    model::LoadFromBytesUnvalidatedH5(fromBytes, Span<const char>(bytes.data(), bytes.size()), error);
    ASSERT_TRUE(error.IsOK()) << error.ToString();
    EXPECT_EQ(fromBytes, model);
}

// Every optional part of a mesh read back as it was saved: absent, present but empty, or filled.
TEST_F(ModelHdf5, OptionalMeshPartsKeepPresentButEmptyApartFromAbsent) {
    enum class Part { Absent, Empty, Filled };
    for (const Part part : {Part::Absent, Part::Empty, Part::Filled}) {
        SCOPED_TRACE(int(part));
        ModelData model;
        // Three nodes on a line joined by two 2-node elements, 0-1 and 1-2. The sizes of the
        // optional parts below follow from these counts.
        model.mesh = MeshData{2, {0, 0, 0, 1, 0, 0, 2, 0, 0}, {0, 1, 1, 2}, std::nullopt};
        if (part != Part::Absent) {
            // Makes each optional present with nothing in it. The filled pass then adds to these
            // same containers.
            model.constrainedNodes.emplace();
            model.elementFrameAxes.emplace();
            model.blending.emplace();
        }
        if (part == Part::Filled) {
            model.constrainedNodes->push_back(1);
            // Six floats make two rows of three, one row for each of the two elements.
            for (const float v : {0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f}) {
                model.elementFrameAxes->push_back(v);
            }
            BlendingData entry;
            entry.sourceShape = "skin";
            // Six values are two per node for three nodes. The indices run 0, 1, 0, 1, 0, 1, so
            // each node refers to both 0 and 1 with weight 0.5.
            for (int k = 0; k < 6; ++k) {
                entry.weights.push_back(0.5f);
                entry.indices.push_back(k % 2);
            }
            model.blending->push_back(std::move(entry));
        }
        const fs::path path = File("optional.tarvo.h5");
        Error error;
        model::SaveToFileH5(ModelDataView(model), path.string(), error);
        ASSERT_TRUE(error.IsOK()) << error.ToString();
        const ModelData back = Load(path, error);
        ASSERT_TRUE(error.IsOK()) << error.ToString();
        // The presence checks come before the full comparison so that a failure names the part
        // that was lost or invented.
        EXPECT_EQ(back.constrainedNodes.has_value(), part != Part::Absent);
        EXPECT_EQ(back.elementFrameAxes.has_value(), part != Part::Absent);
        EXPECT_EQ(back.blending.has_value(), part != Part::Absent);
        EXPECT_EQ(back, model);
    }
}

TEST_F(ModelHdf5, SmallModelsKeepTheirShape) {
    Error error;
    ModelData box;
    box.box = Box{{1, 2, 3}, {1, 1, 1}, Quaternion::Identity()};
    model::SaveToFileH5(ModelDataView(box), File("box.h5").string(), error);
    const ModelData boxBack = Load(File("box.h5"), error);
    ASSERT_TRUE(error.IsOK()) << error.ToString();
    EXPECT_EQ(boxBack, box);

    ModelData polyline;
    // Two nodes and no connectivity at all. The comparison below also requires nodesPerElement to
    // come back as 2, although there is no element to show it.
    polyline.mesh = MeshData{2, {0, 0, 0, 1, 0, 0}, {}, std::nullopt};
    model::SaveToFileH5(ModelDataView(polyline), File("line.h5").string(), error);
    const ModelData lineBack = Load(File("line.h5"), error);
    ASSERT_TRUE(error.IsOK()) << error.ToString();
    EXPECT_EQ(lineBack, polyline);
}

TEST_F(ModelHdf5, OlderAndAlternativeLayoutsRead) {
    {
        FileBuilder file(File("old.h5"));
        {
            auto mesh = file.Group("mesh");
            file.Tetrahedron();
        }
        {
            // Coordinates without connectivity: the reader must accept this and fall back to 2
            // nodes per element, as checked below.
            auto visual = file.Group("visual_mesh");
            file.Floats("coordinates", {0, 0, 0}, {1, 3});
            auto skinning = file.Group("skinning");
            // One row of four columns; the column count is what becomes weightsPerNode.
            file.Floats("weights", {1, 0, 0, 0}, {1, 4});
            file.Ints("indices", {0, 1, 2, 3}, {1, 4});
        }
        {
            auto sdf = file.Group("sdf");
            file.Floats("grid", std::vector<float>(8, 1.0f), {2, 2, 2});
            for (const char* name : {"grid_min", "grid_max", "collider_min", "collider_max"}) {
                file.Attr(name, {0, 0, 0});
            }
            // A single scale value is spread over the three axes, so 3 is read as {3, 3, 3}.
            file.Attr("scale", std::vector<float>{3.0f});
        }
        {
            auto material = file.Group("material");
            // Combines two old habits, the former attribute name and a number in place of a type
            // name. Number 5 must be read as Arap, and each habit gives its own warning.
            file.Attr("material_type", 5);
            file.Floats("mu", {4.0f}, {1});
            file.Floats("shape_targets", {1, 0, 0, 1, 0, 1}, {1, 6});
        }
        // The group is left empty, as its presence alone has to set experimentalDataDetected. The
        // scope is declared after the builder and so is closed before the file is finished.
        auto rom = file.Group("sample_meshes");
    }
    Error error;
    const ModelData model = Load(File("old.h5"), error);
    ASSERT_TRUE(error.IsOK()) << error.ToString();
    ASSERT_TRUE(model.visualMesh && model.visualMesh->skinning);
    EXPECT_EQ(model.visualMesh->skinning->weightsPerNode, 4);
    EXPECT_EQ(model.visualMesh->nodesPerElement, 2);
    // The extra parentheses keep the commas of the template arguments and the braces from being
    // taken as macro argument separators.
    EXPECT_EQ(model.sdf->scale, (NdArray<float, 3>{3, 3, 3}));
    EXPECT_EQ(model.material->type, SoftMaterialType::Arap);
    EXPECT_EQ(model.material->arapStiffness, DynamicArray<float>{4.0f});
    EXPECT_EQ(model.material->shapeTargetTensor.size(), 6u);
    EXPECT_TRUE(model.experimentalDataDetected);
    const std::vector<std::string> warnings = WarningTexts(Messages());
    // Four warnings come from three old names, because material_type causes two. The indexed
    // checks below also fix their order.
    ASSERT_EQ(warnings.size(), 4u);
    EXPECT_NE(warnings[0].find("['material']['material_type'] is deprecated"), std::string::npos);
    EXPECT_NE(warnings[1].find("Integer-based encoding for HDF5 attribute ['material']['material_type']"),
              std::string::npos);
    EXPECT_NE(warnings[2].find("'mu' for ARAP stiffness is deprecated"), std::string::npos);
    EXPECT_NE(warnings[3].find("'shape_targets' for shape target tensor is deprecated"), std::string::npos);
}

TEST_F(ModelHdf5, MaterialTypeNamesMatchIgnoringCaseAndEmptyVisualGroupsAreIgnored) {
    for (const char* name : {"stableneohookean", "NEOHOOKEAN", "ActiveStableNeoHookean"}) {
        {
            FileBuilder file(File("names.h5"));
            {
                auto mesh = file.Group("mesh");
                file.Tetrahedron();
            }
            { auto visual = file.Group("visual_mesh"); }
            auto material = file.Group("material");
            // The text overload writes the current, string-based encoding, so only letter case and
            // the longer or shorter spelling vary here.
            file.Attr("type", name);
            file.Attr("psd_strategy", "projection");
        }
        Error error;
        const ModelData model = Load(File("names.h5"), error);
        ASSERT_TRUE(error.IsOK()) << name << error.ToString();
        EXPECT_FALSE(model.visualMesh.has_value());
        // Only the third name starts with a capital A. The other two, with and without the stable
        // prefix, must both give NeoHookean.
        const SoftMaterialType expected =
            name[0] == 'A' ? SoftMaterialType::ActiveNeoHookean : SoftMaterialType::NeoHookean;
        EXPECT_EQ(model.material->type, expected) << name;
        EXPECT_EQ(model.material->psdStrategy, MaterialPsdStrategy::Projection);
    }
}

// Compared in full with what Error::GetFile returns, which carries no file extension. Moving or
// renaming those sources means changing these strings too.
constexpr const char* kReaderFile = "tarvo_core/src/geometry/model_utils_hdf5";
constexpr const char* kGroupLayerFile = "tarvo_core/src/utils/group_rw_h5";

struct MalformedCase {
    const char* what;
    std::function<void(FileBuilder&)> build;
    const char* message;
    // Most failures are raised by the model reader, so a case names a file only when a lower layer
    // reports the error.
    const char* file = kReaderFile;
};

TEST_F(ModelHdf5, MalformedFilesGiveTheirMessage) {
    // Wraps a case body so that it runs with the material group open. The body is captured by copy
    // because the returned function outlives this call.
    const auto material = [](std::function<void(FileBuilder&)> body) {
        return [body](FileBuilder& f) {
            auto group = f.Group("material");
            body(f);
        };
    };
    const std::vector<MalformedCase> cases = {
        {"coordinates Nx2",
         [](FileBuilder& f) {
             auto mesh = f.Group("mesh");
             // The rank is right and only the column count is wrong, so the error comes from the
             // mesh reader. The rank 1 case after it is already stopped in the group layer.
             f.Floats("coordinates", {0, 0, 1, 1}, {2, 2});
         },
         "Mesh coordinates should be an Nx3 dataset for N nodes."},
        {"coordinates of rank 1",
         [](FileBuilder& f) {
             auto mesh = f.Group("mesh");
             f.Floats("coordinates", {0, 0, 1}, {3});
         },
         "Dataset has the wrong number of dimensions", kGroupLayerFile},
        {"skinning shapes differ",
         [](FileBuilder& f) {
             auto mesh = f.Group("mesh");
             f.Tetrahedron();
             auto skinning = f.Group("skinning");
             // Both datasets hold four values, so comparing totals would not notice the difference
             // between 4x1 and 2x2; the shapes themselves must be compared.
             f.Floats("weights", {1, 1, 1, 1}, {4, 1});
             f.Ints("indices", {0, 0, 0, 0}, {2, 2});
         },
         "Skinning weights and indices should be the same size"},
        {"blending shapes differ",
         [](FileBuilder& f) {
             auto mesh = f.Group("mesh");
             f.Tetrahedron();
             auto blending = f.Group("blending");
             auto entry = f.Group("arm");
             f.Floats("weights", {1, 0, 1, 0}, {2, 2});
             f.Ints("indices", {0, 0}, {1, 2});
         },
         "Blending dataset dimensions do not match for weights and indices."},
        {"blending Nx3",
         [](FileBuilder& f) {
             auto mesh = f.Group("mesh");
             f.Tetrahedron();
             auto blending = f.Group("blending");
             auto entry = f.Group("arm");
             // Weights and indices agree in shape here, which gets past the matching check and
             // reaches the one for two columns.
             f.Floats("weights", {1, 0, 0}, {1, 3});
             f.Ints("indices", {0, 0, 0}, {1, 3});
         },
         "Blending weights and indices datasets should have dimension Nx2 for N nodes."},
        {"frame axes Nx2",
         [](FileBuilder& f) {
             auto mesh = f.Group("mesh");
             f.Tetrahedron();
             f.Floats("element_frame_axes", {1, 0}, {1, 2});
         },
         "The element_frame_axes dataset should have dimensions Nx3 for N elements."},
        {"no material type", material([](FileBuilder& f) { f.Floats("youngs_modulus", {1}, {1}); }),
         "Missing material type."},
        {"both material types", material([](FileBuilder& f) {
             // Both names carry the same value and are still refused: the conflict lies in their
             // presence, not in disagreement.
             f.Attr("type", "Arap");
             f.Attr("material_type", "Arap");
         }),
         "Both 'type' and 'material_type' found. Exactly one must be provided."},
        {"arap_stiffness and mu", material([](FileBuilder& f) {
             f.Attr("type", "Arap");
             f.Floats("arap_stiffness", {1}, {1});
             f.Floats("mu", {1}, {1});
         }),
         "Both 'arap_stiffness' and 'mu' found. At most one may be provided."},
        {"both shape targets", material([](FileBuilder& f) {
             f.Attr("type", "Arap");
             f.Floats("shape_target_tensor", {1, 0, 0, 1, 0, 1}, {1, 6});
             f.Floats("shape_targets", {1, 0, 0, 1, 0, 1}, {1, 6});
         }),
         "Both 'shape_target_tensor' and 'shape_targets' found. At most one may be provided."},
        {"unknown type name", material([](FileBuilder& f) { f.Attr("type", "Rubber"); }),
         "Unknown SoftMaterialType in HDF5 file."},
        {"unknown type number", material([](FileBuilder& f) { f.Attr("material_type", 6); }),
         "Unknown SoftMaterialType in HDF5 file."},
        {"unknown psd name", material([](FileBuilder& f) {
             f.Attr("type", "Arap");
             f.Attr("psd_strategy", "Sometimes");
         }),
         "Unknown MaterialPsdStrategy in HDF5 file."},
        {"integer psd", material([](FileBuilder& f) {
             f.Attr("type", "Arap");
             // Unlike the material type, which still accepts a number with a warning, this
             // attribute must reject one.
             f.Attr("psd_strategy", 2);
         }),
         "Integer-based encoding for HDF5 attribute 'psd_strategy' is no longer supported. Please update the HDF5 "
         "file to use string-based encoding."},
        {"shape target tensor x5", material([](FileBuilder& f) {
             f.Attr("type", "Arap");
             f.Floats("shape_target_tensor", {1, 0, 0, 1, 0}, {1, 5});
         }),
         "shape_target_tensor has incorrect number of columns."},
        {"shape targets x5", material([](FileBuilder& f) {
             f.Attr("type", "Arap");
             f.Floats("shape_targets", {1, 0, 0, 1, 0}, {1, 5});
         }),
         "shape_targets has incorrect number of columns."},
        {"integer type of two values", material([](FileBuilder& f) {
             // These are floats as well as being two values. The expected message shows that the
             // count is tested before the element type; the single 1.5 further down gets past the
             // count and fails on its type.
             f.Attr("type", std::vector<float>{1, 2});
         }),
         "Attribute is not a single value", kGroupLayerFile},
        {"connectivity of floats",
         [](FileBuilder& f) {
             auto mesh = f.Group("mesh");
             f.Floats("coordinates", {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}, {4, 3});
             // The shape is valid, so it is the float element type that must be refused instead of
             // 3.5 being cut down to a node index.
             f.Floats("connectivity", {0, 1, 2, 3.5f}, {1, 4});
         },
         "Dataset is not an integer dataset.", kGroupLayerFile},
        {"material type number of a float", material([](FileBuilder& f) { f.Attr("type", std::vector<float>{1.5f}); }),
         "Attribute is not an integer attribute.", kGroupLayerFile},
        {"sphere radius of two values",
         [](FileBuilder& f) {
             auto sphere = f.Group("sphere");
             f.Attr("center", {0, 0, 0});
             f.Attr("radius", {1, 2});
         },
         "Attribute is not a single value", kGroupLayerFile},
        {"sdf scale of two values",
         [](FileBuilder& f) {
             auto sdf = f.Group("sdf");
             f.Floats("grid", std::vector<float>(8, 1.0f), {2, 2, 2});
             for (const char* name : {"grid_min", "grid_max", "collider_min", "collider_max"}) {
                 f.Attr(name, {0, 0, 0});
             }
             // One value would be spread over the axes, but two match no accepted size and fail
             // when the attribute is read into its span.
             f.Attr("scale", {1, 2});
         },
         "Span size does not match attribute size.", kGroupLayerFile},
        {"box without center",
         [](FileBuilder& f) {
             auto box = f.Group("box");
             // With the center absent, the failure arises inside the HDF5 library. The Error then
             // carries only a general message and names the utility layer, while the details go to
             // the log.
             f.Attr("half_extents", {1, 1, 1});
             f.Attr("rotation", {0, 0, 0, 1});
         },
         "HDF5 EXCEPTION (see log for details)", "tarvo_core/src/utils/hdf5_utils"},
    };
    for (const MalformedCase& c : cases) {
        const fs::path path = File("bad.h5");
        {
            // Every case rewrites the same file. The inner block ends the builder, and with it the
            // file, before loading starts.
            FileBuilder file(path);
            c.build(file);
        }
        Error error;
        Load(path, error);
        EXPECT_STREQ(error.GetMessage(), c.message) << c.what;
        EXPECT_STREQ(error.GetFile(), c.file) << c.what;
    }
}

TEST_F(ModelHdf5, HugeDeclaredGridIsRefusedByItsShape) {
    const fs::path path = File("huge.h5");
    {
        // This test calls the HDF5 library directly instead of through the group layer, so it
        // takes the lock itself. The HDF5 objects are declared later and are therefore closed
        // while the lock is still held.
        hdf5::ScopedLock lock;
        H5::H5File file(path.string(), H5F_ACC_TRUNC);
        H5::Group sdf = file.createGroup("sdf");
        // 2^31 floats of 4 bytes come to 8 GiB. The cast comes before the shift because 1 << 31
        // does not fit a 32-bit signed int.
        const hsize_t dims[3] = {hsize_t(1) << 31, 1, 1};
        H5::DataSpace space(3, dims);
        // The dataset is created but never written. With the default contiguous layout HDF5 puts
        // off allocating storage until the first write, so the file stays small.
        sdf.createDataSet("grid", H5::PredType::NATIVE_FLOAT, space);
    }
    Error error;
    Load(path, error);
    // The file holds none of the 8 GiB it declares, which refuses the grid even before its shape
    // does; either way nothing is allocated for it.
    EXPECT_STREQ(error.GetMessage(), "Dataset is larger than the file can hold.");
}

// Each change breaks one thing in an otherwise complete model, so the message can be traced to
// that change.
struct WriterFailure {
    const char* what;
    std::function<void(ModelData&)> change;
    const char* message;
};

TEST_F(ModelHdf5, FailedSavesReportAndKeepThePreviousFile) {
    const std::vector<WriterFailure> cases = {
        {"grid dims 0",
         [](ModelData& m) {
             m.sdf->dims = {0, 3, 2};
         },
         "Invalid SDF grid dimensions"},
        {"nodes per element 0", [](ModelData& m) { m.mesh->nodesPerElement = 0; },
         "Mesh data must have at least one node per element."},
        {"weights per node 0", [](ModelData& m) { m.visualMesh->skinning->weightsPerNode = 0; },
         "Skinning data must have at least one weight per node."},
        {"coordinates not x3", [](ModelData& m) { m.mesh->coordinates.pop_back(); },
         "Total data size does not match the given dimensions."},
    };
    const fs::path path = File("keep.tarvo.h5");
    ModelData previous;
    previous.sphere = Sphere{{1, 1, 1}, 2};
    Error error;
    model::SaveToFileH5(ModelDataView(previous), path.string(), error);
    ASSERT_TRUE(error.IsOK());
    // A snapshot of the bytes, so that even a partial or equivalent rewrite by a failed save would
    // be noticed.
    const std::vector<char> before = ReadAll(path);
    for (const WriterFailure& c : cases) {
        ModelData model = MakeFullModel();
        c.change(model);
        // A fresh Error for each case keeps one failure from showing up in the next.
        Error saveError;
        model::SaveToFileH5(ModelDataView(model), path.string(), saveError);
        EXPECT_STREQ(saveError.GetMessage(), c.message) << c.what;
        EXPECT_EQ(ReadAll(path), before) << c.what;
    }
    // The one entry is the kept file itself; a temporary file left behind by a failed save would
    // raise the count.
    EXPECT_EQ(std::distance(fs::directory_iterator(_dir.path()), fs::directory_iterator()), 1);
}

TEST_F(ModelHdf5, OverwritingExperimentalDataWarnsOnlyForSuchFiles) {
    {
        FileBuilder file(File("rom.h5"));
        { auto group = file.Group("sample_meshes"); }
        // The first group was closed in its own block, so this one becomes its sibling at the top
        // level and not its child.
        auto group = file.Group("bsh");
    }
    // The temporary stream is closed at the end of the statement, so the content is on disk before
    // the check below. This file exists but is not HDF5.
    std::ofstream(File("model.json")) << "{}";
    model::WarnIfOverwritingExperimentalDataH5(File("missing.h5").string());
    model::WarnIfOverwritingExperimentalDataH5(File("model.json").string());
    // Neither a missing file nor one in another format may log anything. It also shows that the
    // warning counted below comes from the last call.
    EXPECT_TRUE(Messages().empty());

    model::WarnIfOverwritingExperimentalDataH5(File("rom.h5").string());
    const std::vector<std::string> warnings = WarningTexts(Messages());
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("is being overwritten in a way that will lose data"), std::string::npos);
    // Pins the list of groups at risk, including its order and separator.
    EXPECT_NE(warnings[0].find(": sample_meshes, bsh. If this was a mistake"), std::string::npos);
    // The checks must leave the error channel enabled, so that later errors still reach the log.
    EXPECT_TRUE(log_impl::IsLogChannelEnabled(LogChannel::Error));
}

} // namespace
} // namespace tarvo
