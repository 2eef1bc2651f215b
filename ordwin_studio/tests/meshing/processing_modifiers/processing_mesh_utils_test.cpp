// The processing mesh helpers: reading render and engine models into "FUR", writing OBJ and GLB,
// the transform, names and paths, and the size estimates.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "meshing/processing_modifiers/processing_mesh_utils.h"
#include "tarvo_core/geometry/model_utils.h"
#include "tarvo_renderer/utils/glb_reader.h"
#include "tarvo_renderer/utils/obj_io.h"

namespace ordwin::studio {
namespace {

using Point = tarvo::NdArray<float, 3>;

// Groups the flat coordinate list into triples. The bound `i + 3 <= size` drops an incomplete last
// triple and also copes with an empty mesh, where `size - 3` would wrap around as an unsigned
// number.
std::vector<Point> Points(const tarvo::MeshData& mesh) {
    std::vector<Point> points;
    for (size_t i = 0; i + 3 <= mesh.coordinates.size(); i += 3) {
        points.push_back({{mesh.coordinates[i], mesh.coordinates[i + 1], mesh.coordinates[i + 2]}});
    }
    return points;
}

// Builds a mesh with three nodes per element. Tests that need tetrahedra or line segments pass
// their own connectivity and then overwrite nodesPerElement with 4 or 2.
tarvo::MeshData Triangles(const std::vector<float>& coordinates, const std::vector<int32_t>& connectivity) {
    tarvo::MeshData mesh;
    mesh.nodesPerElement = 3;
    for (float value : coordinates) {
        mesh.coordinates.push_back(value);
    }
    for (int32_t index : connectivity) {
        mesh.connectivity.push_back(index);
    }
    return mesh;
}

// The points in order of their coordinates: readers may start a triangle at another corner.
std::vector<Point> Sorted(std::vector<Point> points) {
    // Compares x first, then y, then z, so two lists holding the same points sort into the same
    // sequence and can be compared with ==.
    std::sort(points.begin(), points.end(), [](const Point& a, const Point& b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    });
    return points;
}

// The FLU point (x, y, z) in FUR.
Point Fur(float x, float y, float z) {
    // For example (1, 2, 3) becomes (1, 3, -2). The mapping is a pure rotation, with no mirroring,
    // so a triangle keeps its winding.
    return {{x, z, -y}};
}

// Gives each test its own temporary folder, so fixed names such as "part.OBJ" cannot collide
// between tests or parallel runs.
class ProcessingMeshUtilsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the unique name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/ordwin_mesh_utils_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        _folder = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(_folder); }

    std::string PathIn(const std::string& name) const { return (_folder / name).string(); }
    std::string WriteText(const std::string& name, const std::string& text) const {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before a test reads it.
        std::ofstream(_folder / name) << text;
        return PathIn(name);
    }
    std::string SaveModel(const std::string& name, const tarvo::ModelData& model) const {
        tarvo::Error error;
        tarvo::model_utils::SaveToFile(model, PathIn(name), tarvo::FileFormat::Json, error);
        // EXPECT and not ASSERT: a fatal assertion returns without a value and does not compile in
        // a function that returns a string.
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return PathIn(name);
    }

    std::filesystem::path _folder;
};

TEST_F(ProcessingMeshUtilsTest, RenderModelsReadByExtensionIntoFur) {
    // OBJ and STL hold the same triangle, so one expectation serves both readers. The mixed-case
    // extensions check that the reader is chosen without regard to case.
    const std::string obj = WriteText("part.OBJ", "v 1 2 3\nv 0 0 0\nv 0 1 0\nf 1 2 3\n");
    const std::string stl = WriteText("part.Stl", "solid t\nfacet normal 0 0 1\nouter loop\nvertex 1 2 3\nvertex 0 0 "
                                                  "0\nvertex 0 1 0\nendloop\nendfacet\nendsolid t\n");
    for (const std::string& path : {obj, stl}) {
        tarvo::Error error;
        const tarvo::MeshData mesh = LoadRenderModelMesh(path, error);
        ASSERT_TRUE(error.IsOK()) << path << ": " << error.GetMessage();
        // (1, 2, 3) in the file must arrive as (1, 3, -2). Both sides are sorted, so the corner
        // order is not tested here.
        EXPECT_EQ(Sorted(Points(mesh)), Sorted({Fur(1, 2, 3), Fur(0, 0, 0), Fur(0, 1, 0)})) << path;
        EXPECT_EQ(mesh.nodesPerElement, 3);
    }
    // Written back as OBJ the vertex is in the file's space again; GLB keeps "FUR" and the colour.
    tarvo::Error error;
    const tarvo::MeshData read = LoadRenderModelMesh(obj, error);
    WriteMeshObj(PathIn("back.obj"), read, error);
    const float colour[4] = {0.1f, 0.2f, 0.3f, 0.4f};
    WriteMeshGlb(PathIn("model.GLTF"), read, colour, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const std::vector<tarvo_renderer::MeshSection> back = tarvo_renderer::ReadObjFromFile(PathIn("back.obj").c_str());
    ASSERT_EQ(back.size(), 1u);
    // The mesh in memory holds (1, 3, -2) for this vertex, so reading (1, 2, 3) shows that the
    // writer undid the turn. It is compared unsorted, so the vertex must also still come first.
    EXPECT_EQ(std::vector<float>(back[0].positions.begin(), back[0].positions.begin() + 3),
              (std::vector<float>{1, 2, 3}));
    // The extension's letter case does not matter: this is read as glTF.
    const tarvo::MeshData glb = LoadRenderModelMesh(PathIn("model.GLTF"), error);
    // Exact and unsorted: the GLB round trip must neither turn the points again nor reorder or
    // round them.
    EXPECT_EQ(Points(glb), Points(read));
    const std::vector<tarvo_renderer::MeshSection> sections = ReadRenderModelSections(PathIn("model.GLTF"));
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(sections[0].baseColor, (std::array<float, 4>{0.1f, 0.2f, 0.3f, 0.4f}));
    EXPECT_EQ(sections[0].metallic, 0.0f);
    EXPECT_EQ(sections[0].roughness, 0.5f);

    // Three different causes: an extension that is not supported, a file that does not exist, and
    // a file with vertices but no faces. The last two share a message, so a caller cannot tell
    // them apart by it.
    const struct {
        std::string path;
        const char* message;
    } failures[] = {
        {WriteText("part.ply", "ply\n"), "Unsupported render-model file extension (expected obj/glb/stl/dae)."},
        {PathIn("missing.glb"), "Render model produced no triangles."},
        {WriteText("points.obj", "v 0 0 0\nv 1 0 0\n"), "Render model produced no triangles."},
    };
    for (const auto& f : failures) {
        tarvo::Error failed;
        const tarvo::MeshData mesh = LoadRenderModelMesh(f.path, failed);
        EXPECT_STREQ(failed.GetMessage(), f.message) << f.path;
        // A failed load returns a default mesh and no partial data, so the points of "points.obj"
        // must not leak out.
        EXPECT_EQ(mesh, tarvo::MeshData());
    }
    // This reader has no error argument; an unsupported extension shows only as an empty list.
    EXPECT_TRUE(ReadRenderModelSections(PathIn("part.ply")).empty());

    // The parent folders do not exist and the writers are expected to report that, not to create
    // them.
    const struct {
        std::string path;
        const char* message;
    } unwritable[] = {{PathIn("no/such/folder/a.obj"), "Failed to write the OBJ file."},
                      {PathIn("no/such/folder/a.glb"), "Failed to write the GLB file."}};
    for (const auto& u : unwritable) {
        tarvo::Error failed;
        if (EndsWithNoCase(u.path, ".obj")) {
            WriteMeshObj(u.path, read, failed);
        } else {
            WriteMeshGlb(u.path, read, colour, failed);
        }
        EXPECT_STREQ(failed.GetMessage(), u.message);
    }
}

TEST_F(ProcessingMeshUtilsTest, EngineModelsInFurWhateverTheirGeometry) {
    tarvo::ModelData triangles;
    triangles.mesh = Triangles({1, 2, 3, 0, 0, 0, 0, 1, 0}, {0, 1, 2});
    tarvo::ModelData tetrahedron;
    tetrahedron.mesh = Triangles({0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 1, 2, 3});
    // Triangles() set this to 3; with 4, the four indices form a single tetrahedron.
    tetrahedron.mesh->nodesPerElement = 4;
    tarvo::Error error;
    const tarvo::MeshData fromTriangles = LoadTarvoModelMesh(SaveModel("tri.tarvo.json", triangles), error);
    EXPECT_EQ(Points(fromTriangles), (std::vector<Point>{Fur(1, 2, 3), Fur(0, 0, 0), Fur(0, 1, 0)}));
    // Only the coordinates are turned. The indices stay as they were, which is right because a
    // rotation does not flip the triangles.
    EXPECT_EQ(fromTriangles.connectivity, triangles.mesh->connectivity);

    // A tetrahedral model's surface is the renderer's boundary, turned into "FUR" like a triangle
    // mesh: unturned, it would lie on its side against every other source.
    const tarvo::MeshData surface = LoadTarvoModelMesh(SaveModel("tet.tarvo.json", tetrahedron), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(surface.nodesPerElement, 3);
    // One tetrahedron has four boundary faces of three corners each, so 4 x 3 = 12 indices.
    EXPECT_EQ(surface.connectivity.size(), 12u);
    EXPECT_EQ(Points(surface), (std::vector<Point>{Fur(0, 0, 0), Fur(1, 0, 0), Fur(0, 1, 0), Fur(0, 0, 1)}));

    // An analytic sphere centred at (1, 2, 3): its drawn surface is centred at that point in "FUR".
    tarvo::ModelData sphere;
    sphere.sphere = tarvo::Sphere{{{1.0f, 2.0f, 3.0f}}, 0.5f};
    const tarvo::MeshData ball = LoadTarvoModelMesh(SaveModel("ball.tarvo.json", sphere), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ASSERT_FALSE(ball.coordinates.empty());
    // The box starts from a real point. Starting from zero would stretch it to the origin, which
    // lies outside this sphere, and shift the centre.
    Point low = Points(ball)[0];
    Point high = low;
    for (const Point& p : Points(ball)) {
        for (int k = 0; k < 3; ++k) {
            low[k] = std::min(low[k], p[k]);
            high[k] = std::max(high[k], p[k]);
        }
    }
    for (int k = 0; k < 3; ++k) {
        // The expected centre is (1, 3, -2), so the box runs from 0.5 to 1.5, from 2.5 to 3.5 and
        // from -2.5 to -1.5.
        EXPECT_NEAR((low[k] + high[k]) / 2.0f, Fur(1, 2, 3)[k], 1e-5f) << k;
        // The full diameter of 2 x 0.5 on every axis: the tessellation must have vertices at, or
        // within the tolerance of, the extremes of all three axes.
        EXPECT_NEAR(high[k] - low[k], 1.0f, 1e-5f) << k;
    }

    // A polyline (a rod's model) has nothing to draw as a surface.
    tarvo::ModelData rod;
    rod.mesh = Triangles({0, 0, 0, 1, 0, 0, 2, 0, 0}, {0, 1, 1, 2});
    // With two nodes per element the four indices mean the segments 0-1 and 1-2.
    rod.mesh->nodesPerElement = 2;
    tarvo::Error failed;
    EXPECT_EQ(LoadTarvoModelMesh(SaveModel("rod.tarvo.json", rod), failed), tarvo::MeshData());
    EXPECT_STREQ(failed.GetMessage(), "Tarvo model has no usable surface geometry.");
    // The loader's own failure comes through.
    tarvo::Error missing;
    EXPECT_EQ(LoadTarvoModelMesh(PathIn("missing.tarvo.h5"), missing), tarvo::MeshData());
    // Only the failure is checked, not its text, since the wording belongs to the loader.
    EXPECT_FALSE(missing.IsOK());
}

TEST(ProcessingMeshUtils, SectionsAndMeshes) {
    tarvo_renderer::MeshSection first;
    first.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    first.indices = {0, 1, 2};
    tarvo_renderer::MeshSection second;
    second.positions = {0, 0, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1};
    second.indices = {0, 1, 2, 0, 2, 3};
    // Only the second section carries normals, so the merge has to accept sections with different
    // attributes.
    second.hasNormals = true;
    second.normals = std::vector<float>(12, 1.0f);
    const tarvo::MeshData merged = MeshSectionsToMeshData({first, second});
    EXPECT_EQ(merged.nodesPerElement, 3);
    EXPECT_EQ(merged.coordinates.size(), 21u);
    // The second section's indices move up by the first one's three vertices: 0, 1, 2, 0, 2, 3
    // become 3, 4, 5, 3, 5, 6. Without the shift they would point into the first section.
    EXPECT_EQ(std::vector<int32_t>(merged.connectivity.begin(), merged.connectivity.end()),
              (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 3, 5, 6}));
    EXPECT_FALSE(merged.skinning.has_value());

    const tarvo_renderer::MeshSection section =
        MeshDataToMeshSection(Triangles({0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}));
    EXPECT_TRUE(section.hasNormals);
    // The input has no normals, so they are computed: the edges (1, 0, 0) and (0, 1, 0) give the
    // cross product (0, 0, 1), repeated for each corner.
    EXPECT_EQ(section.normals, (std::vector<float>{0, 0, 1, 0, 0, 1, 0, 0, 1}));
    EXPECT_EQ(section.indices, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(section.baseColor, (std::array<float, 4>{0.5f, 0.5f, 0.5f, 1.0f}));
    EXPECT_EQ(section.metallic, 0.0f);
    EXPECT_EQ(section.roughness, 0.5f);
}

TEST(ProcessingMeshUtils, SrtTransformScalesRotatesAndMoves) {
    const float s = std::sqrt(0.5f);
    // Seven values: two whole points and one left over.
    tarvo::MeshData mesh = Triangles({1, 0, 0, 0, 0, 0, 7}, {});
    // The quaternion is in x, y, z, w order and turns 90 degrees about z. The first point goes (1,
    // 0, 0), scaled (2, 0, 0), rotated (0, 2, 0), moved (0, 2, 1). Moving before scaling would
    // give z = 2.
    ApplySrtTransform(mesh, {{2, 2, 2}}, {0.0f, 0.0f, s, s}, {{0, 0, 1}});
    EXPECT_NEAR(mesh.coordinates[0], 0.0f, 1e-6f);
    EXPECT_NEAR(mesh.coordinates[1], 2.0f, 1e-6f);
    EXPECT_NEAR(mesh.coordinates[2], 1.0f, 1e-6f);
    EXPECT_NEAR(mesh.coordinates[5], 1.0f, 1e-6f);
    EXPECT_EQ(mesh.coordinates[6], 7.0f) << "a trailing incomplete triple is left alone";
}

TEST(ProcessingMeshUtils, NamesAndPaths) {
    // The two-part engine extensions are removed whole, in any letter case, but only at the very
    // end. Otherwise just the last extension goes, so "x.tar.gz" keeps "x.tar". A name that is
    // nothing but an engine extension leaves an empty base.
    const struct {
        const char* path;
        const char* base;
    } names[] = {
        {"/m/wheel.tarvo.h5", "wheel"},
        {"/m/wheel.TARVO.JSON", "wheel"},
        {"wheel.glb", "wheel"},
        {"/m/wheel.tarvo.h5.bak", "wheel.tarvo.h5"},
        {"/m/.tarvo.h5", ""},
        {"/m/.tarvo.json", ""},
        {"/m/x.tar.gz", "x.tar"},
        {"/m/noext", "noext"},
        {"", ""},
    };
    for (const auto& n : names) {
        EXPECT_EQ(GetModelBaseName(n.path), n.base) << n.path;
    }

    // Refused are the empty path, control characters such as the tab, and the characters ? : | < >
    // " and *. Bytes of accented letters must pass, although they are negative where char is
    // signed and could be mistaken for control characters.
    const struct {
        const char* path;
        bool usable;
    } usable[] = {
        {"/models/part.glb", true},
        {"/models/pärt é.glb", true},
        {"/models/part?.glb", false},
        {"/models/pa\trt.glb", false},
        {"/models/a:b.glb", false},
        {"/models/a|b", false},
        {"/m/<a>", false},
        {"/m/\"a\"", false},
        {"/m/a*", false},
        {"", false},
        {"relative/part.glb", true},
    };
    for (const auto& u : usable) {
        EXPECT_EQ(IsUsablePath(u.path), u.usable) << u.path;
    }

    // "." and ".." are resolved before comparing, and letter case counts. An empty path equals
    // nothing, not even another empty one, so two unset paths are not reported as the same file.
    const struct {
        const char* a;
        const char* b;
        bool same;
    } same[] = {
        {"a/b/../c.glb", "a/c.glb", true},
        {"a/c.glb", "a/C.glb", false},
        {"/x/./y.glb", "/x/y.glb", true},
        {"", "", false},
        {"a.glb", "", false},
        {"/x/y.glb", "x/y.glb", false},
    };
    for (const auto& s : same) {
        EXPECT_EQ(IsSamePath(s.a, s.b), s.same) << s.a << " | " << s.b;
    }

    // The first usable path wins, current before derived. After that the fallback is taken as a
    // folder and given exactly one trailing slash. The last case has an unusable derived path and
    // an empty fallback: the result stays empty and does not become "/", the root.
    const struct {
        const char* current;
        const char* derived;
        const char* fallback;
        const char* start;
    } starts[] = {
        {"/m/a.glb", "/m/b.glb", "/m", "/m/a.glb"},
        {"/m/a?.glb", "/m/b.glb", "/m", "/m/b.glb"},
        {"", "", "/m/render", "/m/render/"},
        {"", "", "/m/render/", "/m/render/"},
        {"", "/m/\x01", "", ""},
    };
    for (const auto& s : starts) {
        EXPECT_EQ(ChooseBrowseStartPath(s.current, s.derived, s.fallback), s.start) << s.current;
    }

    // A suffix longer than the text must give false without reading before its start, and an empty
    // suffix matches everything.
    const struct {
        const char* text;
        const char* suffix;
        bool ends;
    } endings[] = {{"model.GLTF", ".gltf", true},
                   {"model.gltf", ".GLTF", true},
                   {"a", ".glb", false},
                   {"x", "", true},
                   {"", "", true},
                   {"a.glb.obj", ".glb", false}};
    for (const auto& e : endings) {
        EXPECT_EQ(EndsWithNoCase(e.text, e.suffix), e.ends) << e.text << " " << e.suffix;
    }

    char pattern[] = "/tmp/ordwin_export_path_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path base = pattern;
    // A source inside "cad" exports to a folder beside "cad"; the wheel below lies directly in
    // "arm", so its export folder goes inside "arm".
    EXPECT_EQ(DefaultExportPath((base / "arm" / "cad" / "part.step").string(), "render", ".glb"),
              (base / "arm" / "render" / "part.glb").string());
    EXPECT_EQ(DefaultExportPath((base / "arm" / "wheel.tarvo.h5").string(), "collision", ".tarvo.h5"),
              (base / "arm" / "collision" / "wheel.tarvo.h5").string());
    EXPECT_EQ(DefaultExportPath("", "render", ".glb"), "");
    std::filesystem::remove_all(base);
}

TEST(ProcessingMeshUtils, SizeEstimates) {
    const tarvo::MeshData square = Triangles({0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}, {0, 1, 2, 0, 2, 3});
    const tarvo::MeshData points = Triangles({0, 0, 0, 1, 0, 0}, {});
    const struct {
        // A reference member: the braces of the array's initialiser keep the temporary empty mesh
        // alive as long as the array. Adding a constructor to this struct would end that and leave
        // the reference dangling.
        const tarvo::MeshData& mesh;
        int64_t values;
        int64_t glb;
        int64_t obj;
        int64_t model;
    } cases[] = {
        {square, 0, 1144, 252, 68031}, {square, 1000, 1144, 252, 69791},    {square, -5, 1144, 252, 68031},
        {points, 0, 0, 0, 68010},      {tarvo::MeshData(), 0, 0, 0, 68000},
    };
    // An empty mesh still costs 68000 as an engine model, while both render formats give 0 without
    // triangles. A thousand extra values add 69791 - 68031 = 1760, and a negative count is treated
    // as zero.
    for (const auto& c : cases) {
        EXPECT_EQ(EstimateGlbSize(c.mesh), c.glb);
        EXPECT_EQ(EstimateObjSize(c.mesh), c.obj);
        EXPECT_EQ(EstimateTarvoModelSize(c.mesh, c.values), c.model) << c.values;
    }
}

} // namespace
} // namespace ordwin::studio
