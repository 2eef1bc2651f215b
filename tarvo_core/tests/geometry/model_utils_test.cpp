/*
 * Runs the model load and save functions on real files in a test directory and on bytes in memory.
 * Models are written as JSON or HDF5, read back and compared as whole values, while hand-written
 * JSON covers older layouts, partial objects and malformed input. The same Error object passes
 * through a chain of calls, and once it is set later calls do nothing, so a test that expects a
 * failure either starts with a new Error or first makes sure the old one is still OK. The
 * unvalidated loaders just read; the validating ones also apply the model rules and may return a
 * filled model together with an error.
 */
#include "tarvo_core/geometry/model_utils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "geometry/model_test_fixtures.h"
#include "geometry/model_test_util.h"
#include "tarvo_core/geometry/model_utils_meshio.h"
#include "tarvo_core/geometry/tetrahedral_mesh.h"
#include "utils/hdf5_test_dir.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using testing::MakeFullModel;
using testing::ReadAll;
using testing::WarningTexts;

// Compared for equality with Error::GetFile(), so it must be spelled exactly as the error reports
// it, without a file extension. Moving the source file means changing this text too.
constexpr const char* kFrontEndFile = "tarvo_core/src/geometry/model_utils";
constexpr const char* kJsonUtilsFile = "tarvo_core/include/tarvo_core/utils/json_utils";

// Binary mode keeps the \r\n inside the HDF5 signature as it is on platforms that translate line
// ends. The stream is a temporary, so the file is closed before the function returns and can be
// loaded straight away.
void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The span points into the string and does not keep it alive. Passing a temporary is fine inside a
// single call, because the temporary lives until the end of the full expression.
Span<const char> Bytes(const std::string& text) {
    return Span<const char>(text.data(), text.size());
}

ModelData Tetrahedron() {
    return testing::MeshModel(testing::UnitTetrahedron());
}

// GoogleTest builds a new fixture object for each test, so nothing in it carries over from one
// test to the next. Tests write the files they read, which is why sphere.json can appear in two of
// them.
class ModelFiles : public testing::LogCaptureTest {
protected:
    // Builds the path without creating anything. The name may hold folders, as in
    // "one/two/three/model.tarvo.json", which lets a test check that saving creates them.
    std::string File(const char* name) const { return (_dir.path() / name).string(); }

    testing::Hdf5TestDir _dir;
};

TEST_F(ModelFiles, BothFormatsReadBackEqual) {
    const ModelData model = MakeFullModel();
    // The first entry names std::pair and so fixes the element type as a pair of const char* and
    // FileFormat; the second brace list is converted to it.
    for (const auto& [name, format] :
         {std::pair{"full.tarvo.json", FileFormat::Json}, {"full.tarvo.h5", FileFormat::Hdf5}}) {
        // A new Error per format, so that a JSON failure does not silence the HDF5 round.
        Error error;
        model::SaveToFile(model, File(name), format, error);
        const ModelData back = model::LoadFromFileUnvalidated(File(name), error);
        ASSERT_TRUE(error.IsOK()) << name << ": " << error.ToString();
        EXPECT_EQ(back, model) << name;

        // The view overload writes the same model.
        const std::string viewPath = File("view") + name;
        // The path is joined without a separator, which gives "viewfull.tarvo.json" next to the
        // first file. The ending has to stay, since the file loader chooses its reader by name.
        model::SaveToFile(ModelDataView(model), viewPath, format, error);
        EXPECT_EQ(model::LoadFromFileUnvalidated(viewPath, error), model) << name;
        // With bytes there is no file name to go by. Both formats are passed as
        // MeshFileType::Model, so the loader has to tell them apart by content.
        const std::vector<char> bytes = ReadAll(File(name));
        const ModelData fromBytes =
            model::LoadFromBytesUnvalidated(Span<const char>(bytes.data(), bytes.size()), MeshFileType::Model, error);
        ASSERT_TRUE(error.IsOK()) << name << ": " << error.ToString();
        EXPECT_EQ(fromBytes, model) << name;
    }
}

TEST_F(ModelFiles, JsonTextListsEveryMemberWithAbsentOnesAsNull) {
    Error error;
    // Saving does not validate: an empty model has no shape, yet it is written without complaint.
    // The exact text pins the alphabetical key order, the two-space indent and the final line end,
    // so a new ModelData member has to be added here as well.
    const DynamicString empty = model::SaveToJsonString(ModelData(), error);
    EXPECT_EQ(empty,
              "{\n  \"blending\": null,\n  \"box\": null,\n  \"constrainedNodes\": null,\n  \"elementFrameAxes\": "
              "null,\n  \"material\": null,\n  \"mesh\": null,\n  \"plane\": null,\n  \"sdf\": null,\n  "
              "\"sphere\": null,\n  \"visualMesh\": null\n}\n");

    ModelData sphere;
    // Whole numbers are written without a decimal part, so the radius appears as 1 and not 1.0.
    sphere.sphere = Sphere{{0, 0, 0}, 1};
    const DynamicString text = model::SaveToJsonString(sphere, error);
    EXPECT_NE(
        text.find("\"sphere\": {\n    \"center\": [\n      0,\n      0,\n      0\n    ],\n    \"radius\": 1\n  }"),
        std::string::npos)
        << text;
    // Members written as null have to come back as empty optionals, or this model would differ
    // from the one that was saved.
    const ModelData back =
        model::LoadFromBytesUnvalidated(Span<const char>(text.data(), text.size()), MeshFileType::Model, error);
    EXPECT_TRUE(error.IsOK()) << error.ToString();
    EXPECT_EQ(back, sphere);

    // Nested optionals are spelled out too.
    ModelData mesh = Tetrahedron();
    // The tetrahedron has no skinning and a default grid has no scale, so both optionals sit empty
    // inside members that are present.
    mesh.sdf.emplace();
    const DynamicString nested = model::SaveToJsonString(mesh, error);
    EXPECT_NE(nested.find("\"skinning\": null"), std::string::npos);
    EXPECT_NE(nested.find("\"scale\": null"), std::string::npos);
}

struct LoadFailure {
    // Printed when a check fails, but also tested by the loop: the exact text "missing json" keeps
    // the file from being written. Under another label the file would exist and be empty, and the
    // message would become the parser's.
    const char* what;
    const char* fileName;
    std::string contents; // written unless the name says "missing"
    const char* message;
    // Shows which layer raised the error: opening and parsing fail in the JSON utilities, while
    // converting parsed JSON to a model fails in the front end.
    const char* sourceFile;
};

TEST_F(ModelFiles, MalformedFilesGiveTheirMessageAndNoModel) {
    // The eight bytes that open an HDF5 file. Under the ending ".H5" they still reach the JSON
    // parser, because the file loader matches ".h5" exactly and does not look at the content for
    // this choice.
    const std::string h5Signature("\x89HDF\r\n\x1a\n", 8);
    // A top-level "coordinates" key marks the legacy layout. The last row leaves out element_size,
    // which then defaults to 4: its three indices are not a multiple of 4, although they would
    // make one valid triangle with a size of 3.
    const std::vector<LoadFailure> cases = {
        {"missing json", "missing.json", "", "Unable to open file.", kJsonUtilsFile},
        {"empty file", "empty.tarvo.json", "", "Failed to parse JSON stream.", kJsonUtilsFile},
        {"binary under .H5", "binary.H5", h5Signature + "binary", "Failed to parse JSON stream.", kJsonUtilsFile},
        {"truncated json", "cut.json", R"({"mesh": {"nodesPerElement": 4, "coordinates": [0, 0)",
         "Failed to parse JSON stream.", kJsonUtilsFile},
        {"top-level array", "array.json", "[1, 2]", "Failed to load model file.", kFrontEndFile},
        {"mesh of wrong kind", "kind.json", R"({"mesh": 5})", "Failed to load model file.", kFrontEndFile},
        {"number for a string", "string.json", R"({"blending": [{"sourceShape": 3}]})", "Failed to load model file.",
         kFrontEndFile},
        {"unknown material number", "enum.json", R"({"material": {"type": 42}})", "Failed to load model file.",
         kFrontEndFile},
        {"legacy bad field", "old1.json", R"({"coordinates": "abc"})", "Failed to parse JSON model file",
         kFrontEndFile},
        {"legacy polyline", "old2.json", R"({"coordinates": [0,0,0,1,0,0], "connectivity": [0,1], "element_size": 2})",
         "Invalid element size.", kFrontEndFile},
        {"legacy empty", "old3.json", R"({"coordinates": [], "element_size": 3})",
         "Connectivity and coordinates arrays must not be empty.", kFrontEndFile},
        {"legacy coordinates", "old4.json", R"({"coordinates": [0,0,0,1], "connectivity": [0,0,0], "element_size": 3})",
         "Coordinates array must have 3 values per node.", kFrontEndFile},
        {"legacy default element size", "old5.json", R"({"coordinates": [0,0,0,1,0,0,0,1,0], "connectivity": [0,1,2]})",
         "Connectivity array length must be a multiple of the element size.", kFrontEndFile},
    };
    for (const LoadFailure& c : cases) {
        const std::string path = File(c.fileName);
        if (std::string(c.what) != "missing json") {
            WriteText(path, c.contents);
        }
        // Has to be new for each row; an error left from the row before would turn the load into a
        // no-op and keep the old message.
        Error error;
        const ModelData model = model::LoadFromFileUnvalidated(path, error);
        EXPECT_STREQ(error.GetMessage(), c.message) << c.what;
        EXPECT_STREQ(error.GetFile(), c.sourceFile) << c.what;
        // Rows that fail while members are being converted are not held to an empty result, so a
        // caller should go by the error and not by the returned model.
        if (std::string(c.message) != "Failed to load model file.") {
            EXPECT_EQ(model, ModelData()) << c.what;
        }
    }
    // A huge file is refused by its size (a sparse file: nothing is written to disk).
    WriteText(File("huge.json"), "{");
    // 300 << 20 is 314,572,800 bytes. The one-byte file is extended in place, so the test needs no
    // buffer of that size.
    fs::resize_file(File("huge.json"), uint64_t(300) << 20);
    Error hugeError;
    model::LoadFromFileUnvalidated(File("huge.json"), hugeError);
    EXPECT_STREQ(hugeError.GetMessage(), "Failed to parse JSON stream.");
    // An HDF5 model file over the 1 GiB limit says so in the error.
    WriteText(File("huge.h5"), "\x89HDF\r\n");
    // One byte above the limit: 1 << 30 is 1,073,741,824, and the extra byte gives the
    // 1,073,741,825 that the message must name.
    fs::resize_file(File("huge.h5"), (uint64_t(1) << 30) + 1);
    Error hugeH5Error;
    model::LoadFromFileUnvalidated(File("huge.h5"), hugeH5Error);
    EXPECT_NE(std::string(hugeH5Error.GetMessage()).find("holds 1073741825 bytes or more, above the limit of "
                                                         "1073741824 bytes (1024 MiB)."),
              std::string::npos)
        << hugeH5Error.GetMessage();

    // The log covers the whole test, so the first warning comes from the earliest row that logs
    // one. The ASSERT below protects the access to warnings[0].
    const std::vector<std::string> warnings = WarningTexts(Messages());
    ASSERT_FALSE(warnings.empty());
    // rfind with position 0 can match only at the start, which makes this a "starts with" check.
    EXPECT_EQ(warnings[0].rfind("JSON parsing error: ", 0), 0u) << warnings[0];
}

TEST_F(ModelFiles, LegacyJsonConverts) {
    Error error;
    // The legacy layout wins when both are present: the "mesh" member asks for 4 nodes per
    // element, yet the result has 3. Comparing the whole model also shows that num_skin_nodes
    // leaves no trace.
    const ModelData triangle = model::LoadFromBytesUnvalidated(
        Bytes(R"({"coordinates": [0,0,0,1,0,0,0,1,0], "connectivity": [0,1,2], "element_size": 3,
                  "num_skin_nodes": 17, "mesh": {"nodesPerElement": 4}})"),
        MeshFileType::Model, error);
    ASSERT_TRUE(error.IsOK()) << error.ToString();
    ModelData expected;
    expected.mesh = MeshData{3, {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}, std::nullopt};
    EXPECT_EQ(triangle, expected);

    const ModelData full =
        model::LoadFromBytesUnvalidated(Bytes(R"({"coordinates": [0,0,0,1,0,0,0,1,0,0,0,1], "connectivity": [0,1,2,3],
                  "weights": [1,0,0,1,0,0,1,0,0,1,0,0], "indices": [0,1,2,0,1,2,0,1,2,0,1,2],
                  "blending_data": [{"bone_subset": "arm", "weights": [1,0], "indices": [0,0]}],
                  "constrained_nodes": [3],
                  "visual_coordinates": [0,0,0,1,0,0,0,1,0], "visual_connectivity": [0,1,2]})"),
                                        MeshFileType::Model, error);
    ASSERT_TRUE(error.IsOK()) << error.ToString();
    ASSERT_TRUE(full.mesh && full.mesh->skinning);
    EXPECT_EQ(full.mesh->nodesPerElement, 4);
    // The text gives no count per node, so it is derived: 12 coordinates make 4 nodes, and 12
    // weights over 4 nodes give 3.
    EXPECT_EQ(full.mesh->skinning->weightsPerNode, 3);
    ASSERT_TRUE(full.blending.has_value());
    // The members are ordered name, indices, weights, so {0, 0} holds the indices and {1, 0} the
    // weights.
    EXPECT_EQ((*full.blending)[0], (BlendingData{"arm", {0, 0}, {1, 0}}));
    EXPECT_EQ(full.constrainedNodes, DynamicArray<int32_t>{3});
    ASSERT_TRUE(full.visualMesh && full.visualMesh->skinning);
    EXPECT_EQ(full.visualMesh->nodesPerElement, 3);
    // The input has no embedding for the visual mesh. The converter still attaches skinning, with
    // 4 values per node and empty arrays.
    EXPECT_EQ(*full.visualMesh->skinning, (SkinningData{4, {}, {}}));

    // The visual mesh without an embedding converts, and validation then refuses it.
    WriteText(File("old.json"), R"({"coordinates": [0,0,0,1,0,0,0,1,0,0,0,1], "connectivity": [0,1,2,3],
                                    "visual_coordinates": [0,0,0,1,0,0,0,1,0], "visual_connectivity": [0,1,2]})");
    // The three visual nodes with 4 values each call for 12 weights and there are none, so the
    // length rule is the one that fails.
    model::LoadFromFile(File("old.json"), error);
    EXPECT_STREQ(error.GetMessage(), "Mesh skinning weights array length is incorrect. Must be the number of nodes "
                                     "times the number of values per node.");
}

TEST_F(ModelFiles, CurrentJsonReadsPartialObjectsAndOlderMaterialNames) {
    Error error;
    // Three kinds of leniency at once: members may be left out, unknown keys such as "extra" are
    // ignored, and the older material name is accepted in any mix of upper and lower case.
    const ModelData model = model::LoadFromBytesUnvalidated(
        Bytes(R"({"mesh": {"nodesPerElement": 4, "coordinates": [0,0,0,1,0,0,0,1,0,0,0,1], "connectivity": [0,1,2,3]},
                  "material": {"type": "sTaBlEnEoHoOkEaN", "youngsModulus": [1e5], "poissonRatio": [0.3]},
                  "extra": {"anything": 1}})"),
        MeshFileType::Model, error);
    ASSERT_TRUE(error.IsOK()) << error.ToString();
    ASSERT_TRUE(model.material.has_value());
    EXPECT_EQ(model.material->type, SoftMaterialType::NeoHookean);
    EXPECT_EQ(model.material->psdStrategy, MaterialPsdStrategy::MaterialDefault);
    EXPECT_FALSE(model.visualMesh.has_value());
}

TEST_F(ModelFiles, ValidatingLoadersCorrectAndCheck) {
    WriteText(File("sphere.json"), R"({"sphere": {"center": [0, 0, 0], "radius": 1}})");
    Error error;
    const ModelData sphere = model::LoadFromFile(File("sphere.json"), error);
    EXPECT_TRUE(error.IsOK()) << error.ToString();
    EXPECT_TRUE(sphere.sphere.has_value());

    ModelData two = Tetrahedron();
    two.sphere = Sphere{{0, 0, 0}, 1};
    // Saving does not count shapes, which makes it possible to write a file that the validating
    // loader must refuse.
    model::SaveToFile(two, File("two.tarvo.json"), FileFormat::Json, error);
    ASSERT_TRUE(error.IsOK());
    // Called through the model_utils namespace, unlike the other loads here, so this spelling has
    // to stay available too.
    const ModelData both = model_utils::LoadFromFile(File("two.tarvo.json"), error);
    EXPECT_STREQ(error.GetMessage(), "Model file must contain exactly one type of shape.");
    // A failed validation does not clear the result: the model comes back complete, and the error
    // alone tells that it broke a rule.
    EXPECT_TRUE(both.mesh.has_value() && both.sphere.has_value());
}

TEST_F(ModelFiles, BytesAreDispatchedByTypeAndSignature) {
    Error error;
    model::LoadFromBytesUnvalidated(Span<const char>(), MeshFileType::Model, error);
    EXPECT_STREQ(error.GetMessage(), "Zero byte file data");

    Error typeError;
    // The cast makes a value the loader has no case for. The bytes are well-formed JSON, so the
    // complaint must be about the type.
    model::LoadFromBytesUnvalidated(Bytes("{}"), static_cast<MeshFileType>(7), typeError);
    EXPECT_STREQ(typeError.GetMessage(), "Invalid MeshFileType");

    // HDF5 signature with a broken body goes to the HDF5 reader, not the JSON parser.
    Error h5Error;
    // The length 15 is the 8 signature bytes plus the 7 characters of " broken".
    model::LoadFromBytesUnvalidated(Bytes(std::string("\x89HDF\r\n\x1a\n broken", 15)), MeshFileType::Model, h5Error);
    EXPECT_FALSE(h5Error.IsOK());
    EXPECT_STRNE(h5Error.GetMessage(), "Failed to parse JSON stream.");

    Error jsonError;
    // The centre is left out and takes its default, and the model still passes validation.
    const ModelData model = model::LoadFromBytes(Bytes(R"({"sphere": {"radius": 2}})"), MeshFileType::Model, jsonError);
    EXPECT_TRUE(jsonError.IsOK()) << jsonError.ToString();
    EXPECT_EQ(model.sphere->radius, 2.0f);
}

TEST_F(ModelFiles, MeshFormatsGoToTheirReaders) {
    MeshData triangle{3, {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}, std::nullopt};
    // The view refers to the arrays of triangle, which therefore has to outlive the encoding calls
    // below.
    const MeshDataView view = MakeMeshDataView(triangle);
    Error error;
    // The four encoders share one Error, so the single check after the table covers them all.
    const std::pair<MeshFileType, DynamicArray<char>> encoded[] = {
        {MeshFileType::Obj, model::SaveObjToBytes(view, error)},
        {MeshFileType::Stl, model::SaveStlToBytes(view, model::MeshFileEncoding::Binary, error)},
        {MeshFileType::Ply, model::SavePlyToBytes(view, model::MeshFileEncoding::Ascii, error)},
        {MeshFileType::Off, model::SaveOffToBytes(view, error)},
    };
    ASSERT_TRUE(error.IsOK()) << error.ToString();
    for (const auto& [type, bytes] : encoded) {
        const ModelData model = model::LoadFromBytes(Span<const char>(bytes.data(), bytes.size()), type, error);
        EXPECT_TRUE(error.IsOK()) << static_cast<int>(type) << error.ToString();
        ASSERT_TRUE(model.mesh.has_value()) << static_cast<int>(type);
        EXPECT_EQ(model.mesh->nodesPerElement, 3);
        // Just the sizes are compared, which does not depend on how a format numbers its nodes;
        // STL, for one, stores corner positions and no indices.
        EXPECT_EQ(model.mesh->connectivity.size(), 3u);
    }

    // Mesh endings are matched in any case; the HDF5 ending only exactly.
    const auto& obj = encoded[0].second;
    // Built from pointer and length, since the encoded bytes need not end in a null character.
    WriteText(File("tri.OBJ"), std::string(obj.data(), obj.size()));
    const ModelData fromFile = model::LoadFromFile(File("tri.OBJ"), error);
    EXPECT_TRUE(error.IsOK()) << error.ToString();
    EXPECT_TRUE(fromFile.mesh.has_value());
}

TEST_F(ModelFiles, CallsWithAnErrorSetDoNothing) {
    WriteText(File("sphere.json"), R"({"sphere": {"radius": 1}})");
    Error error;
    TARVO_SET_ERROR(error, "earlier");
    // The file is a valid model, so an empty result can only come from the error that was already
    // set.
    EXPECT_EQ(model::LoadFromFile(File("sphere.json"), error), ModelData());
    EXPECT_EQ(model::LoadFromBytes(Bytes("{}"), MeshFileType::Model, error), ModelData());
    // An empty span would normally give "Zero byte file data"; the last check shows that it did
    // not replace the earlier message.
    EXPECT_EQ(model::LoadFromBytesUnvalidated(Span<const char>(), MeshFileType::Model, error), ModelData());
    // Saving would create folder "a" first. Its absence, checked below, shows that the call
    // stopped before touching the disk.
    model::SaveToFile(Tetrahedron(), File("a/b.json"), FileFormat::Json, error);
    EXPECT_TRUE(model::SaveToJsonString(Tetrahedron(), error).empty());
    EXPECT_FALSE(fs::exists(File("a")));
    EXPECT_STREQ(error.GetMessage(), "earlier");
}

TEST_F(ModelFiles, SavingCreatesFoldersAndRefusesWhatItCannotWrite) {
    Error error;
    const std::string deep = File("one/two/three/model.tarvo.json");
    model::SaveToFile(Tetrahedron(), deep, FileFormat::Json, error);
    EXPECT_TRUE(error.IsOK()) << error.ToString();
    EXPECT_TRUE(fs::is_regular_file(deep));

    // The folder is there afterwards even though the format is refused, so folders are created
    // before the format is checked.
    model::SaveToFile(Tetrahedron(), File("four/model.bin"), static_cast<FileFormat>(2), error);
    EXPECT_STREQ(error.GetMessage(), "Unknown file format");
    EXPECT_TRUE(fs::is_directory(File("four")));

    // A regular file cannot be a parent folder, so creating "plain/sub" has to fail.
    WriteText(File("plain"), "x");
    Error dirError;
    model::SaveToFile(Tetrahedron(), File("plain/sub/model.json"), FileFormat::Json, dirError);
    EXPECT_STREQ(dirError.GetMessage(), "Failed to create directory path for model file.");

    // A JSON save that cannot complete keeps what was there.
    fs::create_directories(File("taken.json"));
    Error saveError;
    // A directory already sits under the target name. Its parent exists, so it is the save step
    // that fails and not the creation of folders.
    model::SaveToFile(Tetrahedron(), File("taken.json"), FileFormat::Json, saveError);
    EXPECT_STREQ(saveError.GetMessage(), "Failed to save model file.");
    EXPECT_TRUE(fs::is_directory(File("taken.json")));

    // A JSON model saved under an ".h5" name is later taken for HDF5.
    Error nameError;
    model::SaveToFile(Tetrahedron(), File("json.h5"), FileFormat::Json, nameError);
    model::LoadFromFileUnvalidated(File("json.h5"), nameError);
    EXPECT_FALSE(nameError.IsOK());
    EXPECT_STRNE(nameError.GetMessage(), "Failed to parse JSON stream.");
}

TEST_F(ModelFiles, TetrahedralMeshesLoadOnlyFromTetrahedralModels) {
    Error error;
    model::SaveToFile(Tetrahedron(), File("tet.tarvo.h5"), FileFormat::Hdf5, error);
    const std::unique_ptr<TetrahedralMesh> mesh = LoadTetrahedralMesh(File("tet.tarvo.h5"), error);
    ASSERT_TRUE(error.IsOK()) << error.ToString();
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(mesh->GetNumElements(), 1u);
    // A single tetrahedron shares no face with a neighbour, so its 4 faces are all on the
    // boundary.
    EXPECT_EQ(mesh->GetNumBoundaryFaces(), 4u);

    ModelData triangle;
    triangle.mesh = MeshData{3, {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}, std::nullopt};
    model::SaveToFile(triangle, File("tri.tarvo.json"), FileFormat::Json, error);
    // The triangle was saved without error and is a valid model; it is refused here for having 3
    // nodes per element and not 4.
    EXPECT_EQ(LoadTetrahedralMesh(File("tri.tarvo.json"), error), nullptr);
    EXPECT_STREQ(error.GetMessage(), "File does not contain a tetrahedral mesh");

    Error missing;
    EXPECT_EQ(LoadTetrahedralMesh(File("none.tarvo.json"), missing), nullptr);
    // The loader's own message is passed on and not replaced by the one about tetrahedra.
    EXPECT_STREQ(missing.GetMessage(), "Unable to open file.");
}

} // namespace
} // namespace tarvo
