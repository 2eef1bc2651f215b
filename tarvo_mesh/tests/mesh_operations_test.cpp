/*
 * Runs the mesh operations through a helper process and checks what comes back: the geometry, the
 * error message and how many helpers were started. Input meshes are the shared test shapes or
 * short coordinate and index lists, and signed distance grids come from Grid and SphereGrid.
 * Successful results are mostly copied into a TestMesh and measured with Statistics, so many shape
 * checks also depend on ComputeMeshStatistics. The error object is input as well as output: an
 * operation given one that is already set must do nothing. Some cases provoke bad answers through
 * an environment variable, which has to be removed before the next case runs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <set>
#include <limits>
#include <string>
#include <vector>

#include "helper_fixture.h"
#include "tarvo_mesh/mesh_operations.h"
#include "tarvo_mesh/mesh_statistics.h"
#include "test_meshes.h"

namespace tarvo::mesh {
namespace {

using testing::Cube;
using testing::CubeSoup;
using testing::Icosphere;
using testing::Length;
using testing::TestMesh;

// Expected with zero helper starts, so this refusal is made on the calling side before any process
// is launched.
constexpr char kNotTriangles[] = "Input mesh must be a triangle mesh (nodesPerElement == 3).";
// The engine's model rules on an index past the vertices.
constexpr char kIndexOutOfRange[] = "Mesh connectivity array contains one or more indices that are out-of-bounds. Must "
                                    "be greater than zero and less than the number of nodes.";

// A grid that passes every check: 2 x 2 x 2 samples over the unit box.
struct Grid {
    // The product of dims has to equal the number of values, 2 * 2 * 2 = 8 here. Cases start from
    // this valid state, so a refusal can only come from what they change.
    NdArray<int, 3> dims{2, 2, 2};
    std::vector<float> values = std::vector<float>(8, 1.0f);
    Aabb bounds{{0, 0, 0, 1}, {1, 1, 1, 1}};
    Aabb negative{{0, 0, 0, 1}, {1, 1, 1, 1}};

    // The view is given the pointer and length of values, so the Grid has to stay alive and values
    // must not be resized while a view of it is in use.
    GridSdfDataView View() const {
        GridSdfDataView view;
        view.dims = dims;
        view.values = {values.data(), values.size()};
        view.bounds = bounds;
        view.negativeValueBounds = negative;
        return view;
    }
};

// Signed distances of a sphere sampled on an n^3 grid over [-0.5, 0.5]^3, z fastest.
Grid SphereGrid(int n, float radius) {
    Grid grid;
    grid.dims = {n, n, n};
    grid.bounds = {{-0.5f, -0.5f, -0.5f, 1}, {0.5f, 0.5f, 0.5f, 1}};
    // The sphere's own box encloses every negative sample, because distances are below zero only
    // inside the radius.
    grid.negative = {{-radius, -radius, -radius, 1}, {radius, radius, radius, 1}};
    // The eight default samples have to go first, since the loops append. Otherwise the count
    // would be n^3 + 8 and no longer match dims.
    grid.values.clear();
    // n samples span n - 1 intervals, so n = 64 gives a spacing of 1/63 and puts the last sample
    // on 0.5. n has to be at least two, as one sample would make the step infinite.
    const double step = 1.0 / (n - 1);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            for (int k = 0; k < n; ++k) {
                // Sample (i, j, k) lands at index (i * n + j) * n + k. Values are negative inside
                // the sphere and positive outside: for radius 0.3 the corner sample is sqrt(0.75)
                // - 0.3, about 0.566.
                grid.values.push_back(
                    static_cast<float>(Length({-0.5 + i * step, -0.5 + j * step, -0.5 + k * step}) - radius));
            }
        }
    }
    return grid;
}

// Measures a mesh and expects no error. The check is not fatal, so the caller goes on with
// whatever record came back. Without a reference a null pointer is passed on, not the empty view,
// which is there only to give the conditional a value.
MeshStatistics Statistics(const TestMesh& mesh, const TestMesh* reference = nullptr) {
    tarvo::Error error;
    const tarvo::MeshDataView referenceView = reference != nullptr ? reference->View() : tarvo::MeshDataView();
    const MeshStatistics stats = ComputeMeshStatistics(mesh.View(), reference != nullptr ? &referenceView : nullptr, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return stats;
}

class MeshOperationsTest : public testing::HelperFixture {};

// Each case runs one operation and must end with its message ("" for success) after starting the
// given number of helpers.
TEST_F(MeshOperationsTest, EdgeCasesEndWithTheirMessageAndStartOnlyTheHelpersTheyNeed) {
    // One element of four nodes with indices in range, so the element kind is the only reason to
    // refuse it.
    const TestMesh tetrahedra{4, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 1, 2, 3}};
    const TestMesh triangle{3, {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}};
    const VisualExportOutput twoOutputs[] = {{0, PathIn("a.glb")}, {1, PathIn("b.usd")}};
    // fault is the value ORDWIN_MESH_CLI_FAULT holds while run executes, or null for none. starts
    // is the expected growth of the helper count: 0 means the case was settled before a launch, 1
    // that a helper was started for it.
    struct Case {
        const char* name;
        const char* fault;
        std::function<bool(tarvo::Error&)> run; // whether the result is the empty one
        std::string message;
        int starts;
    };
    // All three parts are checked, so a result that kept its element size or half of its arrays
    // after a failure does not pass as empty.
    auto empty = [](const tarvo::MeshData& mesh) {
        return mesh.nodesPerElement == 0 && mesh.coordinates.empty() && mesh.connectivity.empty();
    };
    // Turns an edit of a valid Grid into a runner for the table. The inner lambda captures by copy
    // because the parameter change ends with this call while the runner lives on; a reference to
    // it would dangle.
    auto grid = [&](std::function<void(Grid&)> change) {
        return [=](tarvo::Error& error) {
            Grid g;
            change(g);
            return empty(ReconstructSurfaceFromSdf(g.View(), error));
        };
    };
    const float infinity = std::numeric_limits<float>::infinity();
    // Where a row has two defects it fixes the order of the checks: nine values with a NaN among
    // them must report the count. Tetrahedra are refused by RemeshSurface with no start but by
    // CloseMesh only after one, and an empty STEP path also gets as far as the helper.
    const Case cases[] = {
        {"remeshing tetrahedra", nullptr,
         [&](tarvo::Error& e) { return empty(RemeshSurface(tetrahedra.View(), {}, e)); }, kNotTriangles, 0},
        {"closing tetrahedra", nullptr,
         [&](tarvo::Error& e) { return empty(CloseMesh(tetrahedra.View(), {}, e)); },
         "CloseMesh of meshes that are not triangles is not supported by this helper.", 1},
        {"grid 2 x 2 x 1", nullptr, grid([](Grid& g) { g.dims = {2, 2, 1}; g.values.resize(4); }),
         "SDF dimensions must all be at least two.", 0},
        {"grid of 7 values", nullptr, grid([](Grid& g) { g.values.resize(7); }),
         "SDF dimensions do not match the value count.", 0},
        {"flat bounds", nullptr, grid([](Grid& g) { g.bounds.max[0] = g.bounds.min[0]; }),
         "SDF bounds must be finite and non-degenerate.", 0},
        {"infinite negative-value bounds", nullptr, grid([&](Grid& g) { g.negative.max[1] = infinity; }),
         "SDF negative-value bounds must be finite.", 0},
        {"count mismatch and NaN", nullptr,
         grid([](Grid& g) { g.values.resize(9); g.values[3] = std::nanf(""); }),
         "SDF dimensions do not match the value count.", 0},
        {"a byte past the mesh", "mesh-extra-byte",
         [&](tarvo::Error& e) { return empty(CleanupMesh(triangle.View(), e)); },
         "Malformed mesh response from ordwin_mesh_cli.", 1},
        {"an index past the vertices", "bad-index",
         [&](tarvo::Error& e) { return empty(CleanupMesh(triangle.View(), e)); }, kIndexOutOfRange, 1},
        {"one status for two outputs", "one-status",
         [&](tarvo::Error& e) {
             // Three entries go in, so finding the vector empty afterwards proves that the failing
             // call cleared it.
             std::vector<VisualExportStatus> statuses(3);
             return !ExportStepVisual("part.step", twoOutputs, {}, statuses, e) && statuses.empty();
         },
         "Malformed ExportStepVisual response from ordwin_mesh_cli.", 1},
        {"no outputs", nullptr,
         [&](tarvo::Error& e) {
             std::vector<VisualExportStatus> statuses;
             return !ExportStepVisual("part.step", {}, {}, statuses, e);
         },
         "No output files were requested.", 0},
        {"empty STEP path", nullptr, [&](tarvo::Error& e) { return empty(TessellateStep("", {}, e)); },
         "Failed to read STEP file.", 1},
        {"an invalid input mesh", nullptr,
         [&](tarvo::Error& e) {
             // Three vertices make 2 the largest valid index, so 3 is the first one past the end.
             // The text is the same as in the bad-index row, but there the helper's answer is at
             // fault and one start is counted; here the input is, and none is.
             const TestMesh bad{3, {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 3}};
             return empty(DecimateMesh(bad.View(), {0.1}, e));
         },
         kIndexOutOfRange, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fault != nullptr) {
            setenv("ORDWIN_MESH_CLI_FAULT", c.fault, 1);
        }
        // The count runs on through the whole test, so each case is measured against its own
        // starting value.
        const int before = Starts();
        tarvo::Error error;
        EXPECT_TRUE(c.run(error));
        EXPECT_EQ(std::string(error.GetMessage()), c.message);
        EXPECT_EQ(Starts() - before, c.starts);
        // A value left behind would reach the helper of the next row. The checks above are EXPECT
        // and not ASSERT, so a failed one still gets to this line.
        unsetenv("ORDWIN_MESH_CLI_FAULT");
    }
}

TEST_F(MeshOperationsTest, AnErrorAlreadySetStartsNothingAndKeepsItsMessage) {
    const TestMesh sphere = Icosphere(1, 1.0f);
    const Grid grid = SphereGrid(8, 0.3f);
    const VisualExportOutput output[] = {{0, PathIn("a.glb")}};
    // Each runner returns true when its operation gave its empty result: no coordinates, false
    // with the statuses cleared, or a vertex count of zero.
    const std::function<bool(tarvo::Error&)> operations[] = {
        [&](tarvo::Error& e) { return RemeshSurface(sphere.View(), {}, e).coordinates.empty(); },
        [&](tarvo::Error& e) { return ReconstructSurfaceFromSdf(grid.View(), e).coordinates.empty(); },
        [&](tarvo::Error& e) { return TessellateStep("part.step", {}, e).coordinates.empty(); },
        [&](tarvo::Error& e) { return MeshStepBody("part.step", {}, e).coordinates.empty(); },
        [&](tarvo::Error& e) { return CleanupMesh(sphere.View(), e).coordinates.empty(); },
        [&](tarvo::Error& e) { return CloseMesh(sphere.View(), {}, e).coordinates.empty(); },
        [&](tarvo::Error& e) { return EdgeSwapMesh(sphere.View(), sphere.View(), {}, e).coordinates.empty(); },
        [&](tarvo::Error& e) { return DecimateMesh(sphere.View(), {}, e).coordinates.empty(); },
        [&](tarvo::Error& e) {
            // Starts with one entry so that the clearing can be seen even though the operation
            // itself must not run.
            std::vector<VisualExportStatus> statuses(1);
            return !ExportStepVisual("part.step", output, {}, statuses, e) && statuses.empty();
        },
        [&](tarvo::Error& e) {
            // The reference is needed for the start count to mean anything, because statistics
            // without one launch no helper in any case.
            const tarvo::MeshDataView reference = sphere.View();
            return ComputeMeshStatistics(sphere.View(), &reference, e).vertexCount == 0;
        },
    };
    for (size_t i = 0; i < std::size(operations); ++i) {
        SCOPED_TRACE(i);
        tarvo::Error error;
        // The operation has to look at the error before doing anything else: it may neither
        // replace this text nor launch a helper.
        TARVO_SET_ERROR(error, "earlier");
        EXPECT_TRUE(operations[i](error));
        EXPECT_STREQ(error.GetMessage(), "earlier");
    }
    // One total for the whole loop is enough, since a start by any of the operations would raise
    // it above zero.
    EXPECT_EQ(Starts(), 0);
}

TEST_F(MeshOperationsTest, RefusedMethodsAndOptionsReportTheHelpersText) {
    const TestMesh sphere = Icosphere(1, 1.0f);
    // The method is one that works elsewhere in these tests, so the refusal has to come from the
    // sizing option alone.
    SurfaceRemeshingParams adaptive;
    adaptive.method = SurfaceRemeshingMethod::Isotropic;
    adaptive.useAdaptiveSizing = true;
    MeshClosureParams methodZero;
    // The cast gives a number outside the methods used in these tests. It has to come through
    // unchanged, because the expected message quotes it as 0.
    methodZero.method = static_cast<MeshClosureMethod>(0);
    StepMeshBodyParams adaptiveSampling;
    adaptiveSampling.edgeSampling = 1;
    const VisualExportOutput output[] = {{0, PathIn("a.glb")}};
    struct Case {
        std::function<void(tarvo::Error&)> run;
        const char* message;
    };
    // Results are dropped and only the text is compared. The export row names one output because
    // an empty list would be turned away earlier with a different message.
    const Case cases[] = {
        {[&](tarvo::Error& e) { RemeshSurface(sphere.View(), adaptive, e); },
         "RemeshSurface useAdaptiveSizing is not supported by this helper."},
        {[&](tarvo::Error& e) { CloseMesh(sphere.View(), methodZero, e); },
         "CloseMesh method 0 is not supported by this helper."},
        {[&](tarvo::Error& e) { MeshStepBody("part.step", adaptiveSampling, e); },
         "MeshStepBody edgeSampling 1 is not supported by this helper."},
        {[&](tarvo::Error& e) {
             std::vector<VisualExportStatus> statuses;
             ExportStepVisual("part.step", output, {}, statuses, e);
         },
         "ExportStepVisual is not supported by this helper."},
    };
    for (const Case& c : cases) {
        tarvo::Error error;
        c.run(error);
        EXPECT_STREQ(error.GetMessage(), c.message);
    }
}

// The grid and STEP operations run in modules beside the helper; a helper without them refuses
// those operations and still does the others.
TEST_F(MeshOperationsTest, AHelperWithoutItsModulesRefusesOnlyTheirOperations) {
    const std::filesystem::path alone = _folder / "alone";
    std::filesystem::create_directory(alone);
    // /proc/self/exe links to the running test binary, so the helper is taken from the directory
    // that binary is in. Copying this one file leaves the modules beside it behind, which is what
    // the test needs.
    std::filesystem::copy_file(std::filesystem::read_symlink("/proc/self/exe").parent_path() / "ordwin_mesh_cli",
                               alone / "ordwin_mesh_cli");
    // Has to be set before the first operation below, so that the copy in the separate folder is
    // the helper they use.
    setenv("ORDWIN_MESH_CLI_PATH", (alone / "ordwin_mesh_cli").c_str(), 1);
    const Grid grid = SphereGrid(8, 0.3f);
    tarvo::Error gridError;
    ReconstructSurfaceFromSdf(grid.View(), gridError);
    EXPECT_STREQ(gridError.GetMessage(), "ReconstructSurfaceFromSdf is not supported by this helper.");
    tarvo::Error stepError;
    TessellateStep(PathIn("part.step"), {}, stepError);
    EXPECT_STREQ(stepError.GetMessage(), "TessellateStep is not supported by this helper.");
    tarvo::Error bodyError;
    MeshStepBody(PathIn("part.step"), {}, bodyError);
    EXPECT_STREQ(bodyError.GetMessage(), "MeshStepBody is not supported by this helper.");
    const TestMesh soup = CubeSoup();
    tarvo::Error cleanupError;
    // The 36 corners of the soup weld into 8 vertices of 3 coordinates each, 24 floats. This
    // success shows that the copied helper does run, so the refusals above are its answers and not
    // a failed launch.
    EXPECT_EQ(CleanupMesh(soup.View(), cleanupError).coordinates.size(), 8u * 3);
    EXPECT_TRUE(cleanupError.IsOK()) << cleanupError.GetMessage();
}

TEST_F(MeshOperationsTest, CleanupMeshWeldsACubeSoupIntoAClosedCube) {
    const TestMesh soup = CubeSoup();
    // Twelve triangles with three corners each. Asserted first so that the weld to 8 vertices
    // below is known to have had duplicates to remove.
    ASSERT_EQ(soup.VertexCount(), 36u);
    tarvo::Error error;
    const TestMesh cube = testing::Copy(CleanupMesh(soup.View(), error));
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(cube.nodesPerElement, 3);
    const MeshStatistics stats = Statistics(cube);
    EXPECT_EQ(stats.vertexCount, 8);
    EXPECT_EQ(stats.triangleCount, 12);
    EXPECT_TRUE(stats.isWatertight);
}

TEST_F(MeshOperationsTest, DecimateMeshCollapsesEveryEdgeShorterThanTheDistance) {
    const TestMesh sphere = Icosphere(4, 1.0f);
    // Each subdivision splits a triangle into four, which gives 10 * 4^n + 2 vertices: 10 * 256 +
    // 2 = 2562 for n = 4.
    ASSERT_EQ(sphere.VertexCount(), 2562u);
    // With the longest edge below the distance, every edge of the input is due for collapsing, so
    // an untouched mesh cannot pass the minimum check further down.
    ASSERT_LT(Statistics(sphere).edgeLength.maximum, 0.2);
    tarvo::Error error;
    const TestMesh decimated = testing::Copy(DecimateMesh(sphere.View(), {0.2}, error));
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const MeshStatistics stats = Statistics(decimated);
    EXPECT_LT(stats.vertexCount, 2562);
    // 12 is the vertex count of the undivided icosahedron, 10 * 4^0 + 2. Staying above it rules
    // out a collapse to a crude solid.
    EXPECT_GT(stats.vertexCount, 12);
    EXPECT_GE(stats.edgeLength.minimum, 0.2 - 1e-6);
    EXPECT_TRUE(stats.isWatertight);

    // Distance 0 is off: the input comes back.
    tarvo::Error off;
    // Both arrays are compared exactly, so a renumbering or a rounding of the coordinates would
    // fail as well.
    const TestMesh same = testing::Copy(DecimateMesh(sphere.View(), {0.0}, off));
    ASSERT_TRUE(off.IsOK()) << off.GetMessage();
    EXPECT_EQ(same.coordinates, sphere.coordinates);
    EXPECT_EQ(same.connectivity, sphere.connectivity);
}

TEST_F(MeshOperationsTest, IsotropicRemeshingReachesTheEdgeLengthOnTheSurface) {
    const TestMesh sphere = Icosphere(4, 1.0f);
    SurfaceRemeshingParams params;
    params.method = SurfaceRemeshingMethod::Isotropic;
    // A fraction of the box's mean side, 2: edges of 0.1.
    params.edgeSize = 0.05;
    tarvo::Error error;
    const TestMesh remeshed = testing::Copy(RemeshSurface(sphere.View(), params, error));
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const MeshStatistics stats = Statistics(remeshed);
    EXPECT_NEAR(stats.edgeLength.mean, 0.1, 0.02);
    EXPECT_TRUE(stats.isWatertight);
    // Catches an input handed back unchanged, which would still be watertight and on the sphere.
    EXPECT_NE(stats.vertexCount, 2562);
    for (size_t i = 0; i < remeshed.VertexCount(); ++i) {
        // The surface is made of flat triangles. An edge of 0.1 between two points of the unit
        // sphere dips about 0.00125 at its middle, so 0.01 leaves room for vertices placed on the
        // facets.
        ASSERT_NEAR(Length(remeshed.Vertex(i)), 1.0, 0.01) << i;
    }

    // Without connectivity changes only the vertices move.
    params.allowConnectivityChanges = false;
    tarvo::Error relaxError;
    const TestMesh relaxed = testing::Copy(RemeshSurface(sphere.View(), params, relaxError));
    ASSERT_TRUE(relaxError.IsOK()) << relaxError.GetMessage();
    EXPECT_EQ(relaxed.connectivity, sphere.connectivity);
    // With equal sizes established, the inequality that follows can only mean moved vertices, not
    // added or removed ones.
    ASSERT_EQ(relaxed.coordinates.size(), sphere.coordinates.size());
    EXPECT_NE(relaxed.coordinates, sphere.coordinates);
}

// An STL or OBJ file reads as a soup: every triangle corner a vertex of its own. The operations
// that build new connectivity weld it first; relaxation keeps it as it came.
TEST_F(MeshOperationsTest, RemeshingAndDecimationWeldASoupFirst) {
    const TestMesh sphere = Icosphere(3, 1.0f);
    TestMesh soup;
    for (int32_t index : sphere.connectivity) {
        const auto p = sphere.Vertex(static_cast<size_t>(index));
        // The count is read before this corner's coordinates are appended, giving 0 for the first
        // corner, then 1, 2 and so on. With the two lines swapped each index would be one too high
        // and the last would point past the end.
        soup.connectivity.push_back(static_cast<int32_t>(soup.VertexCount()));
        soup.coordinates.insert(soup.coordinates.end(), {float(p[0]), float(p[1]), float(p[2])});
    }
    // No two triangles share a vertex here, so each edge is used once. A watertight result below
    // therefore needs a weld.
    ASSERT_FALSE(Statistics(soup).isWatertight);
    SurfaceRemeshingParams isotropic;
    isotropic.method = SurfaceRemeshingMethod::Isotropic;
    // 0.15 of the box's mean side of 2 asks for edges of 0.3, the same length as the distance
    // given to the decimation row.
    isotropic.edgeSize = 0.15;
    // This and the next set of parameters are copies, so the three remeshing rows differ in method
    // alone.
    SurfaceRemeshingParams delaunay = isotropic;
    delaunay.method = SurfaceRemeshingMethod::SurfaceDelaunay;
    SurfaceRemeshingParams acvd = isotropic;
    acvd.method = SurfaceRemeshingMethod::Acvd;
    const struct {
        const char* name;
        std::function<tarvo::MeshData(tarvo::Error&)> run;
    } rows[] = {
        {"decimation", [&](tarvo::Error& e) { return DecimateMesh(soup.View(), {0.3}, e); }},
        {"isotropic remeshing", [&](tarvo::Error& e) { return RemeshSurface(soup.View(), isotropic, e); }},
        {"surface Delaunay", [&](tarvo::Error& e) { return RemeshSurface(soup.View(), delaunay, e); }},
        {"ACVD clustering", [&](tarvo::Error& e) { return RemeshSurface(soup.View(), acvd, e); }},
    };
    for (const auto& row : rows) {
        tarvo::Error error;
        const TestMesh result = testing::Copy(row.run(error));
        ASSERT_TRUE(error.IsOK()) << row.name << ": " << error.GetMessage();
        EXPECT_TRUE(Statistics(result).isWatertight) << row.name;
        // The limit is the 642 vertices of the sphere, not the 3840 corners of the soup. A mere
        // weld would give 642 and fail, so the mesh has to be coarsened too.
        EXPECT_LT(result.VertexCount(), sphere.VertexCount()) << row.name;
    }
    // The isotropic row holds this variable by reference, so the change has to wait until the loop
    // is done. The method and edge size stay as they were.
    isotropic.allowConnectivityChanges = false;
    tarvo::Error relaxError;
    const TestMesh relaxed = testing::Copy(RemeshSurface(soup.View(), isotropic, relaxError));
    ASSERT_TRUE(relaxError.IsOK()) << relaxError.GetMessage();
    EXPECT_EQ(relaxed.connectivity, soup.connectivity);
}

TEST_F(MeshOperationsTest, SurfaceDelaunayMeshesAClosedSurfaceNearIt) {
    const TestMesh sphere = Icosphere(3, 1.0f);
    SurfaceRemeshingParams params;
    params.method = SurfaceRemeshingMethod::SurfaceDelaunay;
    params.edgeSize = 0.1;
    // Without smoothing, the vertices are judged where the mesher put them.
    params.smoothingIterations = 0;
    tarvo::Error error;
    const TestMesh meshed = testing::Copy(RemeshSurface(sphere.View(), params, error));
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_TRUE(Statistics(meshed).isWatertight);
    for (size_t i = 0; i < meshed.VertexCount(); ++i) {
        // The input is itself faceted, with triangles that dip a little inside radius 1, so the
        // vertices are held to a band around it and not to the exact radius.
        ASSERT_NEAR(Length(meshed.Vertex(i)), 1.0, 0.02) << i;
    }
}

// A unit box with its x = 0 face missing.
TEST_F(MeshOperationsTest, AlphaWrapAndShrinkWrapCloseAnOpenBoxWithinAlphaAndOffset) {
    const TestMesh open = Cube(5);
    // The wrap is only worth testing on a surface that is open to begin with.
    ASSERT_FALSE(Statistics(open).isWatertight);

    SurfaceRemeshingParams wrap;
    wrap.method = SurfaceRemeshingMethod::AlphaWrap;
    wrap.edgeSize = 0.1; // of the mean side, 1
    wrap.relativeAlpha = 1.0;
    wrap.relativeOffset = 0.0; // alpha / 30
    MeshClosureParams shrink;
    shrink.method = MeshClosureMethod::ShrinkWrap;
    // The diagonal of the unit box, about 1.732. Shrink wrap runs with its default sizes, and the
    // expected alpha is a tenth of this, about 0.173.
    const double diagonal = std::sqrt(3.0);
    struct Case {
        const char* name;
        std::function<tarvo::MeshData(tarvo::Error&)> run;
        // Expected alpha as a length in the mesh's own units, used only for the distance limit
        // below and not passed to the operation.
        double alpha;
    };
    const Case cases[] = {
        {"alpha wrap", [&](tarvo::Error& e) { return RemeshSurface(open.View(), wrap, e); }, 0.1},
        {"shrink wrap", [&](tarvo::Error& e) { return CloseMesh(open.View(), shrink, e); }, diagonal / 10.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tarvo::Error error;
        const TestMesh closed = testing::Copy(c.run(error));
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        const MeshStatistics stats = Statistics(closed, &open);
        EXPECT_TRUE(stats.isWatertight);
        // A wrap stands off from the surface it encloses, so a distance of exactly zero would mean
        // that no wrap was made.
        EXPECT_GT(stats.hausdorffDistance, 0.0);
        // The limit is alpha plus the offset of alpha / 30: about 0.103 for the alpha wrap and
        // 0.179 for the shrink wrap.
        EXPECT_LE(stats.hausdorffDistance, c.alpha + c.alpha / 30.0);
    }
}

TEST_F(MeshOperationsTest, FillHolesClosesAnOpenBoxKeepingItsVertices) {
    const TestMesh open = Cube(5);
    MeshClosureParams params;
    params.method = MeshClosureMethod::FillHoles;
    tarvo::Error error;
    const TestMesh closed = testing::Copy(CloseMesh(open.View(), params, error));
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_TRUE(Statistics(closed).isWatertight);
    // A lower bound, because filling may add vertices. Asserted so that the loop can read the
    // first eight, which must keep their numbers and exact positions.
    ASSERT_GE(closed.VertexCount(), 8u);
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(closed.Vertex(i), open.Vertex(i)) << i;
    }
    // A soup of a closed surface is that surface: its triangles are no holes to fill.
    const MeshStatistics soup = Statistics(testing::Copy(CloseMesh(CubeSoup().View(), params, error)));
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(soup.vertexCount, 8);
    EXPECT_EQ(soup.triangleCount, 12);
    EXPECT_TRUE(soup.isWatertight);
}

TEST_F(MeshOperationsTest, ConvexHullClosesAPointCloudIntoARemeshedHull) {
    const TestMesh open = Cube(3);
    MeshClosureParams params;
    params.method = MeshClosureMethod::ConvexHull;
    // The unit box has edges of 1, so a target of 0.25 forces its faces to be divided.
    params.targetEdgeLength = 0.25;
    tarvo::Error error;
    const TestMesh hull = testing::Copy(CloseMesh(open.View(), params, error));
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const MeshStatistics stats = Statistics(hull, &open);
    EXPECT_TRUE(stats.isWatertight);
    // The bare hull of a box has 8 vertices; more of them show that the remeshing after the hull
    // took place.
    EXPECT_GT(stats.vertexCount, 8);
    EXPECT_NEAR(stats.edgeLength.mean, 0.25, 0.1);
    for (size_t i = 0; i < hull.VertexCount(); ++i) {
        // A convex hull cannot reach outside the points it is built from, so each coordinate stays
        // within 0 and 1. The slack of 1e-6 is for rounding.
        for (double x : hull.Vertex(i)) {
            ASSERT_TRUE(x >= -1e-6 && x <= 1 + 1e-6) << i;
        }
    }
}

TEST_F(MeshOperationsTest, SurfaceFromAGridIsClosedAndWithinOneSpacingOfTheSphere) {
    const Grid grid = SphereGrid(64, 0.4f);
    tarvo::Error error;
    const TestMesh surface = testing::Copy(ReconstructSurfaceFromSdf(grid.View(), error));
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const MeshStatistics stats = Statistics(surface);
    EXPECT_TRUE(stats.isWatertight);
    EXPECT_GT(stats.triangleCount, 1000);
    // 64 samples over a side of 1 leave 63 intervals, so a vertex may be off the radius by about
    // 0.016.
    const double spacing = 1.0 / 63.0;
    double volume = 0.0;
    for (size_t i = 0; i < surface.VertexCount(); ++i) {
        ASSERT_NEAR(Length(surface.Vertex(i)), 0.4, spacing) << i;
    }
    // Each triangle spans a signed tetrahedron with the origin, of volume a . (b x c) / 6. Over a
    // closed surface these add up to the enclosed volume, about 0.268 for radius 0.4. Triangles
    // wound inwards would give the same size with a minus sign, so the sum checks the winding too.
    for (size_t t = 0; t < surface.connectivity.size(); t += 3) {
        const auto a = surface.Vertex(static_cast<size_t>(surface.connectivity[t]));
        const auto b = surface.Vertex(static_cast<size_t>(surface.connectivity[t + 1]));
        const auto c = surface.Vertex(static_cast<size_t>(surface.connectivity[t + 2]));
        volume += (a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) +
                   a[2] * (b[0] * c[1] - b[1] * c[0])) / 6.0;
    }
    // Wound outwards, as the engine's triangles are.
    EXPECT_NEAR(volume, 4.0 / 3.0 * M_PI * 0.4 * 0.4 * 0.4, 0.01);

    // The samples are read z fastest: a grid whose values run the other way would give another surface.
    Grid skewed = SphereGrid(16, 0.3f);
    // Only the box changes, not the samples, so the same values are spread three times as far
    // along z.
    skewed.bounds.max[2] = 2.5f; // z spans 3, x and y 1: an ellipsoid stretched along z
    tarvo::Error skewedError;
    const TestMesh stretched = testing::Copy(ReconstructSurfaceFromSdf(skewed.View(), skewedError));
    ASSERT_TRUE(skewedError.IsOK()) << skewedError.GetMessage();
    double zExtent = 0.0;
    double xExtent = 0.0;
    for (size_t i = 0; i < stretched.VertexCount(); ++i) {
        zExtent = std::max(zExtent, stretched.Vertex(i)[2]);
        xExtent = std::max(xExtent, stretched.Vertex(i)[0]);
    }
    // The z range of -0.5 to 2.5 is centred on 1, and the radius of 0.3 becomes 0.9, which puts
    // the top at 1.9. The tolerances are about one spacing of the 16 samples on each axis: 3 / 15
    // = 0.2 for z and 1 / 15, about 0.067, for x.
    EXPECT_NEAR(zExtent, 1.0 + 0.3 * 3.0, 0.2);
    EXPECT_NEAR(xExtent, 0.3, 0.07);
}

TEST_F(MeshOperationsTest, EdgeSwapTurnsTheDiagonalOntoTheRidgeOfTheReference) {
    // A square folded along its (0, 2) diagonal; the reference is a ridge along the other diagonal.
    const TestMesh square{3, {0, 0, 0, 1, 0, 0.5f, 1, 1, 0, 0, 1, 0.5f}, {0, 1, 2, 0, 2, 3}};
    // The same four points as the square, but the triangles share the edge from 1 to 3, whose ends
    // are both at height 0.5. The square's shared edge from 0 to 2 lies at height 0.
    const TestMesh ridge{3, {0, 0, 0, 1, 0, 0.5f, 1, 1, 0, 0, 1, 0.5f}, {0, 1, 3, 1, 2, 3}};
    tarvo::Error error;
    const TestMesh swapped = testing::Copy(EdgeSwapMesh(square.View(), ridge.View(), {}, error));
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // A swap changes connectivity alone, so the coordinates have to match exactly.
    EXPECT_EQ(swapped.coordinates, square.coordinates);
    ASSERT_EQ(swapped.connectivity.size(), 6u);
    std::set<std::pair<int32_t, int32_t>> edges;
    for (size_t t = 0; t < 6; t += 3) {
        for (int k = 0; k < 3; ++k) {
            // Ordering the two indices makes an edge one entry whichever way a triangle runs along
            // it. The remainder closes the loop: for k = 2 the partner is corner 0.
            edges.insert(std::minmax(swapped.connectivity[t + k], swapped.connectivity[t + (k + 1) % 3]));
        }
    }
    EXPECT_EQ(edges.count({1, 3}), 1u);
    EXPECT_EQ(edges.count({0, 2}), 0u);
    // Once the diagonal is turned, both meshes describe the same surface. Before it, the middle of
    // the square was at height 0 under the ridge's 0.5.
    EXPECT_LT(Statistics(swapped, &ridge).hausdorffDistance, 1e-9);

    // Against its own surface nothing pays for a flip.
    tarvo::Error same;
    EXPECT_EQ(testing::Copy(EdgeSwapMesh(square.View(), square.View(), {}, same)).connectivity, square.connectivity);
}

} // namespace
} // namespace tarvo::mesh
