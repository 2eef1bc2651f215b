/*
 * Writes one tetrahedron in seven file forms and checks that a coordinate that is NaN or infinite
 * is refused on the way from the file to an engine shape. The writers share one triangle list and
 * take just the corner list, so a good file and a bad one differ in a single coordinate. The first
 * test sends each file through the engine loader, the renderer reader or both, then through the
 * conversion, and hands the same corners straight to shape creation. The second test bakes
 * distance grids for octahedra and compares the saved grid with the default one. Both work in a
 * temporary folder that the fixture makes and removes, and the fixture's captured log shows the
 * readers' warnings.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "meshing/mesh_conversion.h"
#include "tarvo_core/geometry/model_utils.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_renderer/utils/collada_reader.h"
#include "tarvo_renderer/utils/glb_reader.h"
#include "tarvo_renderer/utils/obj_io.h"
#include "tarvo_renderer/utils/stl_reader.h"
#include "utils/glb_text.h"
#include "utils/log_capture.h"

namespace ordwin::studio::testing {
namespace {

namespace fs = std::filesystem;

// A tetrahedron: four corners, four outward triangles.
const std::vector<int> kTriangles = {0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3};

// The argument is the x of the second corner, at index 3 of the twelve floats. Corners(1.0f) is a
// valid solid, while Corners(NaN) leaves the other eleven values finite, so a check that looked at
// the first vertex alone would miss it.
std::vector<float> Corners(float x) {
    return {0, 0, 0, x, 0, 0, 0, 1, 0, 0, 0, 1};
}

// Numbers as a text file spells them: "nan", "inf", or the shortest decimal.
std::string Word(float v) {
    // NaN and infinity are spelled here because printf may write them in other ways, such as
    // "-nan" or "infinity", and the files should be the same on each platform.
    if (std::isnan(v)) {
        return "nan";
    }
    if (std::isinf(v)) {
        return v > 0 ? "inf" : "-inf";
    }
    char text[32];
    // %g keeps six significant digits, which is exact for the 0 and 1 used here and fits well
    // within the buffer. A corner that needs more digits would come back from the text formats
    // rounded.
    std::snprintf(text, sizeof text, "%g", static_cast<double>(v));
    return text;
}

// Takes the floats three at a time, so the size must be a multiple of three or the last line reads
// past the end. The prefix is "v " for OBJ and empty for PLY and OFF.
std::string Vertices(const std::vector<float>& c, const std::string& prefix) {
    std::string text;
    for (size_t i = 0; i < c.size(); i += 3) {
        text += prefix + Word(c[i]) + " " + Word(c[i + 1]) + " " + Word(c[i + 2]) + "\n";
    }
    return text;
}

std::string Obj(const std::vector<float>& c) {
    std::string text = Vertices(c, "v ");
    for (size_t t = 0; t < kTriangles.size(); t += 3) {
        // OBJ counts vertices from 1, so the first triangle 0, 2, 1 is written as "f 1 3 2".
        text += "f " + std::to_string(kTriangles[t] + 1) + " " + std::to_string(kTriangles[t + 1] + 1) + " " +
                std::to_string(kTriangles[t + 2] + 1) + "\n";
    }
    return text;
}

std::string Faces(const std::string& prefix) {
    std::string text;
    for (size_t t = 0; t < kTriangles.size(); t += 3) {
        // The indices stay zero-based here. With the prefix "3 ", the number of corners, the first
        // triangle becomes "3 0 2 1", a form that PLY and OFF share.
        text += prefix + std::to_string(kTriangles[t]) + " " + std::to_string(kTriangles[t + 1]) + " " +
                std::to_string(kTriangles[t + 2]) + "\n";
    }
    return text;
}

std::string Ply(const std::vector<float>& c) {
    // The header states four vertices and four faces as literals, so it has to change together
    // with Corners and kTriangles.
    return "ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float y\nproperty float z\n"
           "element face 4\nproperty list uchar int vertex_indices\nend_header\n" +
           Vertices(c, "") + Faces("3 ");
}

std::string Off(const std::vector<float>& c) {
    // The second line gives the vertex, face and edge counts, again fixed to the tetrahedron. The
    // edge count is left at 0.
    return "OFF\n4 4 0\n" + Vertices(c, "") + Faces("3 ");
}

std::string AsciiStl(const std::vector<float>& c) {
    std::string text = "solid tet\n";
    for (size_t t = 0; t < kTriangles.size(); t += 3) {
        // The normal is zero but finite, so the vertex is the one thing in the file a finiteness
        // check can object to. STL has no shared vertices, so the bad corner 1 is written three
        // times, once for each triangle that uses it.
        text += "facet normal 0 0 0\nouter loop\n";
        for (size_t k = 0; k < 3; ++k) {
            const size_t v = 3 * static_cast<size_t>(kTriangles[t + k]);
            text += "vertex " + Word(c[v]) + " " + Word(c[v + 1]) + " " + Word(c[v + 2]) + "\n";
        }
        text += "endloop\nendfacet\n";
    }
    return text + "endsolid tet\n";
}

std::string BinaryStl(const std::vector<float>& c) {
    // A binary STL starts with an 80-byte header. Zeros keep it from beginning with "solid", the
    // word that opens the ASCII form.
    std::string bytes(80, '\0');
    // The type of the appended value sets its width, hence the casts: a 32-bit count here and a
    // 16-bit attribute after each triangle. Four triangles give 80 + 4 + 4 * 50 = 284 bytes.
    tarvo::testing::AppendBytes(bytes, static_cast<uint32_t>(kTriangles.size() / 3));
    for (size_t t = 0; t < kTriangles.size(); t += 3) {
        for (int k = 0; k < 3; ++k) {
            tarvo::testing::AppendBytes(bytes, 0.0f);
        }
        for (size_t k = 0; k < 3; ++k) {
            for (size_t axis = 0; axis < 3; ++axis) {
                tarvo::testing::AppendBytes(bytes, c[3 * static_cast<size_t>(kTriangles[t + k]) + axis]);
            }
        }
        tarvo::testing::AppendBytes(bytes, static_cast<uint16_t>(0));
    }
    return bytes;
}

// One mesh of one primitive (float positions, 32-bit indices) in the GLB's binary chunk, on one node.
std::string Glb(const std::vector<float>& c) {
    return tarvo::testing::GlbOfTriangles(c, std::vector<uint32_t>(kTriangles.begin(), kTriangles.end()));
}

std::string Dae(const std::vector<float>& c) {
    // The counts in the XML below are literals too: 12 floats, read as 4 vertices with a stride of
    // 3, and 4 triangles. The trailing space after each number is just a separator.
    std::string positions;
    for (float v : c) {
        positions += Word(v) + " ";
    }
    std::string indices;
    for (int i : kTriangles) {
        indices += std::to_string(i) + " ";
    }
    return R"(<?xml version="1.0" encoding="utf-8"?>
<COLLADA xmlns="http://www.collada.org/2005/11/COLLADASchema" version="1.4.1">
  <library_geometries><geometry id="g"><mesh>
    <source id="g-pos"><float_array id="pa" count="12">)" +
           positions + R"(</float_array>
      <technique_common><accessor source="#pa" count="4" stride="3"/></technique_common></source>
    <vertices id="g-vtx"><input semantic="POSITION" source="#g-pos"/></vertices>
    <triangles count="4"><input semantic="VERTEX" source="#g-vtx" offset="0"/><p>)" +
           indices + R"(</p></triangles>
  </mesh></geometry></library_geometries>
</COLLADA>)";
}

// How a format reaches the engine: its file, the engine's loader (for the formats it reads
// itself) and the renderer's reader the studio uses, each with the text it refuses the file with.
struct Format {
    const char* name;
    // Both STL forms use the same name, so the second overwrites the first and a reader has to
    // tell them apart by content.
    const char* file;
    std::function<std::string(const std::vector<float>&)> write;
    // The engine loader's error, or null when the studio reads the format with the renderer alone.
    const char* engineError;
    // Empty for PLY and OFF, whose rows give nullptr. Calling an empty std::function throws, so
    // the test compares it with nullptr first.
    std::function<std::vector<tarvo_renderer::MeshSection>(const char*)> renderReader;
    // The renderer reader's Warning after "<reader>: failed to read '<path>': ".
    const char* renderReaderName;
    const char* renderReason;
};

class MeshFilesForTheEngine : public tarvo::testing::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        // The process id keeps test programs that run at the same time out of each other's folder.
        _folder = fs::temp_directory_path() / ("ordwin_non_finite_meshes_" + std::to_string(::getpid()));
        fs::create_directories(_folder);
    }
    void TearDown() override {
        std::error_code ec;
        // The overload with an error code does not throw, so a file that cannot be deleted does
        // not fail the test, and the base class is still torn down afterwards.
        fs::remove_all(_folder, ec);
        LogCaptureTest::TearDown();
    }

    bool LoggedWarning(const std::string& line) {
        for (const tarvo::testing::LoggedMessage& m : Messages()) {
            // rfind from position 0 matches at the start alone, so this is a prefix test: the
            // message may go on after the expected line but must not have anything before it.
            if (m.channel == tarvo::LogChannel::Warning && m.message.rfind(line, 0) == 0) {
                return true;
            }
        }
        return false;
    }

    fs::path _folder;
};

TEST_F(MeshFilesForTheEngine, ANonFiniteCoordinateIsRefusedByEveryReaderAndByShapeCreation) {
    const Format formats[] = {
        {"OBJ", "tet.obj", Obj, "OBJ mesh contains a non-finite coordinate.", tarvo_renderer::ReadObjFromFile,
         "ReadObjFromFile", "OBJ mesh contains a non-finite coordinate."},
        {"PLY", "tet.ply", Ply, "PLY mesh contains a non-finite coordinate.", nullptr, nullptr, nullptr},
        {"OFF", "tet.off", Off, "OFF mesh contains a non-finite coordinate.", nullptr, nullptr, nullptr},
        {"ASCII STL", "tet.stl", AsciiStl, "STL mesh contains a non-finite coordinate.",
         tarvo_renderer::ReadStlFromFile, "ReadStlFromFile", "STL mesh contains a non-finite coordinate."},
        {"binary STL", "tet.stl", BinaryStl, "STL mesh contains a non-finite coordinate.",
         tarvo_renderer::ReadStlFromFile, "ReadStlFromFile", "STL mesh contains a non-finite coordinate."},
        {"glTF", "tet.glb", Glb, nullptr, tarvo_renderer::ReadGlbFromFile, "ReadGlbFromFile",
         "glTF mesh contains a non-finite coordinate."},
        {"COLLADA", "tet.dae", Dae, nullptr, tarvo_renderer::ReadColladaFromFile, "ReadColladaFromFile",
         "COLLADA mesh contains a non-finite coordinate."},
    };
    // One context serves all the formats, so the shape count at the end covers all the attempts
    // together. The deleter hands it back through DestroyContext even when the test leaves early.
    const std::unique_ptr<tarvo::Context, decltype(&tarvo::DestroyContext)> context(tarvo::CreateContext(0),
                                                                                    &tarvo::DestroyContext);
    for (const Format& format : formats) {
        const std::string path = (_folder / format.file).string();
        {
            // The same file with finite corners is read by every reader: only the coordinate fails.
            std::ofstream(path, std::ios::binary) << format.write(Corners(1.0f));
            if (format.engineError != nullptr) {
                tarvo::Error error;
                tarvo::model_utils::LoadFromFile(path, error);
                EXPECT_TRUE(error.IsOK()) << format.name << ": " << error.GetMessage();
            }
            if (format.renderReader != nullptr) {
                EXPECT_FALSE(format.renderReader(path.c_str()).empty()) << format.name;
            }
        }
        for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
            SCOPED_TRACE(std::string(format.name) + " with " + Word(bad));
            const std::vector<float> corners = Corners(bad);
            // The temporary stream is destroyed at the end of the statement, which flushes and
            // closes the file before a loader opens it. The finite version written above is
            // replaced.
            std::ofstream(path, std::ios::binary | std::ios::trunc) << format.write(corners);
            if (format.engineError != nullptr) {
                tarvo::Error error;
                tarvo::model_utils::LoadFromFile(path, error);
                EXPECT_STREQ(error.GetMessage(), format.engineError);
                // A fresh error, so that the message left by LoadFromFile cannot pass for the one
                // LoadShapeFromFile should give.
                tarvo::Error loadError;
                EXPECT_EQ(context->LoadShapeFromFile(path, loadError).value, 0u);
                EXPECT_STREQ(loadError.GetMessage(), format.engineError);
            }
            if (format.renderReader != nullptr) {
                EXPECT_TRUE(format.renderReader(path.c_str()).empty());
                EXPECT_TRUE(LoggedWarning(std::string(format.renderReaderName) + ": failed to read '" + path +
                                          "': " + format.renderReason));
            }
            // The studio's conversion of the file into an engine model refuses it as well.
            EXPECT_FALSE(ConvertToH5(tarvo::Path(path), tarvo::Path((_folder / "out.tarvo.h5").string()), std::nullopt,
                                     false, true));
            // A refused conversion must not leave even a partial file. The name is the same for
            // all formats, so a leftover from one would also show up in the next.
            EXPECT_FALSE(fs::exists(_folder / "out.tarvo.h5"));
            // Whatever reader the coordinates came through, the shape is refused.
            tarvo::Error shapeError;
            const tarvo::ShapeHandle shape =
                context->CreateTriMeshShape(tarvo::Span<const float>(corners.data(), corners.size()),
                                            tarvo::Span<const int>(kTriangles.data(), kTriangles.size()), shapeError);
            EXPECT_EQ(shape.value, 0u);
            EXPECT_STREQ(shapeError.GetMessage(), "Mesh coordinates array contains non-finite values.");
        }
    }
    // Five formats load through the context and all seven try direct creation, with two bad values
    // each: 10 + 14 refused attempts, and none may have registered a shape.
    EXPECT_EQ(context->GetNumShapes(), 0);
}

// Octahedra of the radius at the centres, one triangle mesh.
tarvo::ModelData Octahedra(const std::vector<std::array<float, 3>>& centres, float radius) {
    tarvo::MeshData mesh;
    mesh.nodesPerElement = 3;
    // Corners 0 and 1 lie on the x axis, 2 and 3 on y, 4 and 5 on z. Each face takes one corner
    // from each axis, ordered counter-clockwise seen from outside, so the normals point outward.
    const int faces[8][3] = {{0, 2, 4}, {2, 1, 4}, {1, 3, 4}, {3, 0, 4}, {2, 0, 5}, {1, 2, 5}, {3, 1, 5}, {0, 3, 5}};
    for (const std::array<float, 3>& c : centres) {
        // Index of this octahedron's first corner. Each one adds six, so for the second it is 6
        // and the face 0, 2, 4 becomes 6, 8, 10.
        const int first = static_cast<int>(mesh.coordinates.size() / 3);
        const float corners[6][3] = {{radius, 0, 0},  {-radius, 0, 0}, {0, radius, 0},
                                     {0, -radius, 0}, {0, 0, radius},  {0, 0, -radius}};
        for (const auto& corner : corners) {
            for (int k = 0; k < 3; ++k) {
                mesh.coordinates.push_back(c[static_cast<size_t>(k)] + corner[k]);
            }
        }
        for (const auto& face : faces) {
            for (const int node : face) {
                mesh.connectivity.push_back(first + node);
            }
        }
    }
    tarvo::ModelData model;
    model.mesh = std::move(mesh);
    return model;
}

int GridNodes(const tarvo::ModelData& model) {
    // A model without a grid counts as 0 nodes, which would pass a check against an upper limit.
    return model.sdf ? model.sdf->dims[0] * model.sdf->dims[1] * model.sdf->dims[2] : 0;
}

// A baked grid keeps to the engine's own collider grids' 131,072 nodes: four 1 mm points of a
// foot 0.2 m apart, whose default cells (a quarter of their edges) would give millions, get
// coarser cells over the same box; a part whose default grid is small keeps the default grid.
TEST_F(MeshFilesForTheEngine, ABakedGridKeepsToTheEnginesNodeCap) {
    const struct {
        const char* name;
        tarvo::ModelData model;
        bool defaultFits;
    } cases[] = {
        {"foot points", Octahedra({{0, 0, 0}, {0.2f, 0, 0}, {0, 0.06f, 0}, {0.2f, 0.06f, 0}}, 0.001f), false},
        {"one part", Octahedra({{0, 0, 0}}, 0.05f), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Baking writes into the model, so it works on a copy and the case stays as it was for the
        // save below.
        tarvo::ModelData defaultGrid = c.model;
        tarvo::Error error;
        tarvo::model_utils::BakeSdf(defaultGrid, tarvo::GridSdfParams{}, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        // Checks the case itself: the foot must really exceed 1 << 17 = 131,072 nodes with default
        // cells and the single part must not, or the checks below would prove nothing.
        EXPECT_EQ(GridNodes(defaultGrid) <= (1 << 17), c.defaultFits) << GridNodes(defaultGrid);

        tarvo::ModelData saved = c.model;
        const fs::path file = _folder / (std::string(c.name) + ".tarvo.h5");
        ASSERT_TRUE(SaveEngineModel(saved, tarvo::Path(file.string()), false, true, c.name));
        tarvo::Error readError;
        const tarvo::ModelData read = tarvo::model_utils::LoadFromFile(file.string(), readError);
        ASSERT_TRUE(readError.IsOK()) << readError.GetMessage();
        // Has to come before the node count, since GridNodes gives 0 for a missing grid.
        ASSERT_TRUE(read.sdf.has_value());
        EXPECT_LE(GridNodes(read), 1 << 17);
        if (!c.defaultFits) {
            // Doubling the cell size along three axes divides the nodes by about eight. A grid of
            // 16,384 nodes or fewer would therefore have cells about twice as wide as the cap asks
            // for.
            EXPECT_GT(GridNodes(read), (1 << 17) / 8) << "no coarser than it must be";
        }
        for (int k = 0; k < 3; ++k) {
            // The saved box may be larger than the default one but not smaller. The 1e-6 leaves
            // room for float rounding.
            EXPECT_LE(read.sdf->bounds.min[k], defaultGrid.sdf->bounds.min[k] + 1e-6f) << "the grid covers the part";
            EXPECT_GE(read.sdf->bounds.max[k], defaultGrid.sdf->bounds.max[k] - 1e-6f);
        }
        if (c.defaultFits) {
            // Compared without a tolerance: the cap must not touch a grid that already fits, and
            // the way through the file must not change it.
            EXPECT_TRUE(*read.sdf == *defaultGrid.sdf) << "a grid within the cap is the default one";
        }
    }
}

} // namespace
} // namespace ordwin::studio::testing
