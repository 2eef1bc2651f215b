/*
 * Tests the signed distance grid from construction to queries, export and refusal of bad data.
 * Most cases build a GridSdf from a small mesh of known shape, check the Error, then read the grid
 * directly or sample it through Query, where inside distances are negative. Construction and the
 * Create overload that takes an Error report bad input there and leave a collider without a grid,
 * while the death test covers the paths that assert. An Error that already holds a failure makes
 * construction do nothing, so a test that reuses one must first assert that it is still OK.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tarvo_core/geometry/grid_sdf.h"
#include "tarvo_core/geometry/triangular_mesh.h"
#include "tarvo_core/tasks/task_scheduler.h"

#include "geometry_test_util.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

using testing::LogCaptureTest;
using testing::Tri;
using testing::Vec3;

// Used as a contact threshold it filters nothing out, so result i belongs to query point i.
constexpr float kInf = std::numeric_limits<float>::infinity();

// The same cell length on the three axes. The default padding enters the expected grid sizes
// below: a unit cube becomes 1.01 wide before it is divided into cells.
GridSdfParams Explicit(float cell, float padding = 0.005f) {
    GridSdfParams params;
    params.resolutionMode = GridSdfResolutionMode::Explicit;
    params.resolutionDelta = {cell, cell, cell};
    params.boundaryPaddingDist = padding;
    return params;
}

// Bundles the four outputs of a contact query. `flag` starts out true so that a test can tell that
// the query has written false to it.
struct Contacts {
    DynamicArray<int> indices;
    DynamicArray<Vec3> points;
    SdfInfo info;
    bool flag = true;
};

Contacts Query(const GridSdf& sdf, Span<const Vec3> points, float threshold, const TransformRT& pose = TransformRT{}) {
    Contacts c;
    sdf.FindPointContacts(points, pose, ContactDetectionParams{threshold, false}, c.indices, c.points, c.info, c.flag);
    return c;
}

TEST(GridSdfTest, ResolutionFromParameters) {
    Error error;
    const GridSdf cube(testing::UnitCubeMesh(), Explicit(0.1f), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // 1.01 / 0.1 is 10.1, rounded up to 11 cells, and 11 cells have 12 samples per axis.
    // Dimensions count samples, not cells.
    EXPECT_EQ(cube.GetGrid()->GetDims(), (NdArray<int, 3>{12, 12, 12}));
    EXPECT_TRUE(cube.IsClosedMesh());
    EXPECT_EQ(cube.GetScale(), 1.0f);
    const Aabb& bounds = cube.GetGrid()->GetBounds();
    // Rounding up to whole cells leaves the grid box wider than the cube with its padding, so
    // these comparisons are strict.
    EXPECT_LT(bounds.min[0], -0.005f);
    EXPECT_GT(bounds.max[0], 1.005f);
    const Aabb actorBox = std::get<Aabb>(cube.GetBoundingVolume());
    // The collider's own bounding volume is the box of the mesh, without padding or rounding; the
    // fourth lane is 1.
    EXPECT_EQ(actorBox.max, (Simd<float, 4>{1, 1, 1, 1}));

    GridSdfParams coarse;
    coarse.resolutionMode = GridSdfResolutionMode::LargestAxis;
    coarse.resolutionDelta = {1, 1, 1};
    const GridSdf raised(testing::UnitCubeMesh(), coarse, error);
    ASSERT_TRUE(error.IsOK());
    // A cell as long as the cube would give 2 cells and 3 samples per axis; the grid is raised to
    // a minimum resolution instead.
    EXPECT_EQ(raised.GetGrid()->GetDims(), (NdArray<int, 3>{7, 7, 7}));

    // Edge modes: the cube's edges are 1 long and its face diagonals sqrt(2).
    GridSdfParams edges;
    edges.resolutionMode = GridSdfResolutionMode::SmallestEdge;
    // The delta scales the chosen length on each axis separately. The shortest edge is 1, so y
    // gets cells of 0.2: 1.01 / 0.2 rounds up to 6 cells and 7 samples, and the other axes get 12
    // as before.
    edges.resolutionDelta = {0.1f, 0.2f, 0.1f};
    const GridSdf byEdge(testing::UnitCubeMesh(), edges, error);
    ASSERT_TRUE(error.IsOK());
    EXPECT_EQ(byEdge.GetGrid()->GetDims(), (NdArray<int, 3>{12, 7, 12}));
}

// The unit cube stretched to a block `length` long, `thickness` thick and 1 wide.
std::shared_ptr<const TriangularMesh> BlockMesh(float length, float thickness) {
    const auto cube = testing::UnitCubeMesh();
    std::vector<Vec3> nodes = cube->GetCoordinates();
    for (Vec3& x : nodes) {
        // x carries the length, y stays 1 and z carries the thickness. Positive factors keep the
        // winding outward, so the cube's triangle list can be used unchanged.
        x = {x[0] * length, x[1], x[2] * thickness};
    }
    const std::vector<Tri> triangles = {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                                        {1, 2, 6}, {1, 6, 5}, {2, 3, 7}, {2, 7, 6}, {3, 0, 4}, {3, 4, 7}};
    return std::make_shared<const TriangularMesh>(nodes, triangles);
}

// A long thin block of a dozen triangles: from its mean edge (tens of metres) a cell would blend
// the far end face's distances into the top over metres, and a point 1 mm under the top 0.6 m
// from the end read as outside. No cell is longer than the block's thickness with its padding,
// so the top reads true up to its end; a grid that would pass the node budget that way keeps
// within it (a 10 km slab 1 mm thick); Explicit cells are as given.
TEST(GridSdfTest, NoCellIsLongerThanTheMeshBoxsThinnestSide) {
    Error error;
    const GridSdfParams defaults;
    for (const float length : {51.0f, 101.0f, 501.0f}) {
        SCOPED_TRACE(length);
        const GridSdf block(BlockMesh(length, 0.1f), defaults, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        const NdArray<float, 3>& spacing = block.GetGrid()->GetSpacing();
        for (int k = 0; k < 3; ++k) {
            // The thinnest side is 0.1, and padding is added at both ends; the last term only
            // allows for rounding.
            EXPECT_LE(spacing[k], 0.1f + 2.0f * defaults.boundaryPaddingDist + 1e-4f);
        }
        // Both points lie 1 mm below the top at z = 0.1, one near the far end and one in the
        // middle, so both must read -0.001. A grid that blends in the end face would spoil only
        // the first.
        const std::vector<Vec3> points = {{length - 0.6f, 0.5f, 0.099f}, {0.5f * length, 0.5f, 0.099f}};
        const Contacts c = Query(block, Span<const Vec3>(points.data(), points.size()), 0.01f);
        // Must hold before the loop below indexes the distances; a point wrongly read as far
        // outside would be missing from the list.
        ASSERT_EQ(c.indices.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_NEAR(c.info.distances[i], -0.001f, 1e-4f) << "point " << i;
        }
    }
    const GridSdf slab(BlockMesh(1e4f, 0.001f), defaults, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const NdArray<int, 3>& dims = slab.GetGrid()->GetDims();
    // The factors are converted to double first, so a grid that is far too large fails the check
    // instead of overflowing an int. The limit is 2^21 = 2097152 samples.
    EXPECT_LE(double(dims[0]) * double(dims[1]) * double(dims[2]), double(1 << 21));
    const GridSdf given(BlockMesh(101.0f, 0.1f), Explicit(5.0f), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // (101 + 0.01) / 5 is about 20.2, so 21 cells and 22 samples. The cells are much longer than
    // the block's 0.1 thickness, which shows that Explicit is not shortened.
    EXPECT_EQ(given.GetGrid()->GetDims()[0], 22);
}

TEST(GridSdfTest, BadInputIsReportedThroughTheError) {
    struct Case {
        GridSdfParams params;
        bool nullMesh;
        const char* message;
    };
    // Used twice below, with a mesh and without one. The second use expects the complaint about
    // the mesh, so the mesh is checked before the padding.
    GridSdfParams negative = Explicit(0.1f, -0.1f);
    GridSdfParams zeroDelta = Explicit(0.1f);
    zeroDelta.resolutionDelta[1] = 0.0f;
    GridSdfParams infiniteDelta = Explicit(0.1f);
    infiniteDelta.resolutionDelta[2] = kInf;
    GridSdfParams badMode;
    // A value outside the enumerators must end in an error rather than fall through to one of the
    // modes.
    badMode.resolutionMode = static_cast<GridSdfResolutionMode>(7);
    // About 1e10 cells on each axis, more than a 32-bit int can hold, so it is refused with a
    // message of its own.
    GridSdfParams tooFine = Explicit(1e-10f);
    // Each axis fits an int here, with about 1010 cells, but their product is about 1.03e9 and
    // passes a billion.
    GridSdfParams billion = Explicit(1e-3f);
    const Case cases[] = {
        {negative, false, "Boundary padding distance must be finite and non-negative."},
        {zeroDelta, false, "Resolution delta must be finite and positive."},
        {infiniteDelta, false, "Resolution delta must be finite and positive."},
        {badMode, false, "Invalid GridSdfResolutionMode"},
        {negative, true, "Must provide a triangle mesh"},
        {tooFine, false,
         "Computed SDF grid resolution would be too large. Your mesh may have degenerate bounds or degenerate "
         "triangles. See GridSdfParams for resolution options."},
        {billion, false,
         "Computed SDF resolution would include more than a billion cells. Your mesh may have degenerate bounds or "
         "degenerate triangles. See GridSdfParams for resolution options."},
    };
    for (const Case& c : cases) {
        // Needs to be fresh for each case: a held error would make the next constructor return
        // early with the old message.
        Error error;
        const GridSdf sdf(c.nullMesh ? nullptr : testing::UnitCubeMesh(), c.params, error);
        EXPECT_STREQ(error.GetMessage(), c.message);
        EXPECT_STREQ(error.GetFile(), "tarvo_core/src/geometry/grid_sdf");
        EXPECT_FALSE(sdf.HasGrid());
        // Querying such a collider finds nothing and does not crash.
        const std::vector<Vec3> points = {{0.5f, 0.5f, 0.5f}};
        // With an infinite threshold any grid would report this point, so an empty result shows
        // that the query stopped for lack of one.
        EXPECT_TRUE(Query(sdf, points, kInf).indices.empty());
    }

    // Meshes without edges or triangles.
    const std::vector<Vec3> nodes = {{0, 0, 0}, {1, 1, 1}};
    // Has nodes and a valid box but no triangles. Both the default mode and an axis mode must
    // refuse it with the same message.
    const auto noTriangles = std::make_shared<const TriangularMesh>(nodes, std::vector<Tri>{});
    Error edgeError;
    const GridSdf noEdges(noTriangles, GridSdfParams{}, edgeError);
    EXPECT_STREQ(edgeError.GetMessage(), "Empty triangle mesh cannot be used to compute an SDF.");
    Error axisError;
    GridSdfParams axis;
    axis.resolutionMode = GridSdfResolutionMode::MeanAxis;
    const GridSdf noSurface(noTriangles, axis, axisError);
    EXPECT_STREQ(axisError.GetMessage(), "Empty triangle mesh cannot be used to compute an SDF.");
    // A single triangle in the plane z = 0 gives a box whose z side is zero, which the
    // SmallestAxis mode cannot divide into cells.
    const std::vector<Vec3> flat = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    Error flatError;
    axis.resolutionMode = GridSdfResolutionMode::SmallestAxis;
    const GridSdf flatSdf(std::make_shared<const TriangularMesh>(flat, std::vector<Tri>{{0, 1, 2}}), axis, flatError);
    EXPECT_STREQ(flatError.GetMessage(), "Mesh AABB side length must be finite and positive for SDF computation.");
    // Nodes on one line make triangles of zero area only, which leave nothing to measure against:
    // refused, with no grid, for the default and for an explicit resolution.
    const std::vector<Vec3> line = {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}};
    const auto collinear =
        std::make_shared<const TriangularMesh>(line, std::vector<Tri>{{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}});
    for (const GridSdfParams& params : {GridSdfParams{}, Explicit(0.5f)}) {
        Error lineError;
        const GridSdf lineSdf(collinear, params, lineError);
        EXPECT_STREQ(lineError.GetMessage(), "Mesh has no triangle of non-zero area to compute an SDF.");
        EXPECT_FALSE(lineSdf.HasGrid());
    }

    // An error already held: nothing happens.
    Error held;
    // Puts a failure in place before construction. The mesh and parameters below are valid, so the
    // held error is the only reason for the missing grid.
    TARVO_SET_ERROR(held, "earlier");
    const GridSdf skipped(testing::UnitCubeMesh(), Explicit(0.1f), held);
    EXPECT_STREQ(held.GetMessage(), "earlier");
    EXPECT_FALSE(skipped.HasGrid());
}

TEST(GridSdfTest, NodeValuesAreTheMeshDistances) {
    const auto sphere = testing::SphereMesh(20, 40, 0.5f, {0.5f, 0.5f, 0.5f});
    Error error;
    const GridSdf sdf(sphere, Explicit(0.07f, 0.2f), error);
    ASSERT_TRUE(error.IsOK());
    EXPECT_TRUE(sdf.IsClosedMesh());
    const auto& grid = *sdf.GetGrid();
    // An independent route to the same distances: a bounding volume hierarchy over the mesh,
    // queried at the grid's node positions.
    MeshColliderBvh<Aabb> collider(sphere);
    collider.Build(false);
    std::vector<Vec3> nodes;
    // k runs fastest, matching the layout of GetValues(): the entry for (i, j, k) is at (i *
    // dims[1] + j) * dims[2] + k. Swapping the loops would pair values with the wrong nodes.
    for (int i = 0; i < grid.GetDims()[0]; ++i) {
        for (int j = 0; j < grid.GetDims()[1]; ++j) {
            for (int k = 0; k < grid.GetDims()[2]; ++k) {
                // std::fma rounds once, whereas a separate product and sum round twice and may
                // differ in the last bit. The distances are compared with EXPECT_EQ below, so such
                // a difference in position could fail the test.
                nodes.push_back({std::fma(grid.GetSpacing()[0], static_cast<float>(i), grid.GetBounds().min[0]),
                                 std::fma(grid.GetSpacing()[1], static_cast<float>(j), grid.GetBounds().min[1]),
                                 std::fma(grid.GetSpacing()[2], static_cast<float>(k), grid.GetBounds().min[2])});
            }
        }
    }
    DynamicArray<int> indices;
    DynamicArray<Vec3> positions;
    SdfInfo info;
    bool unit;
    FindPointContactsT(Span<const Vec3>(nodes), &collider, ContactDetectionParams{kInf, false}, TransformRT{}, indices,
                       positions, info, unit);
    // The infinite threshold gives one contact per node, so n can index both arrays.
    ASSERT_EQ(info.distances.size(), grid.GetValues().size());
    int inside = 0;
    for (size_t n = 0; n < nodes.size(); ++n) {
        EXPECT_EQ(grid.GetValues()[n], info.distances[n]) << n;
        inside += grid.GetValues()[n] < 0 ? 1 : 0;
    }
    // Makes sure that the comparison covered negative values and not only the outside of the
    // sphere.
    EXPECT_GT(inside, 0);
}

TEST(GridSdfTest, BuildDoesNotDependOnWorkerCount) {
    const auto sphere = testing::SphereMesh(16, 32, 0.5f, {0, 0, 0});
    std::vector<float> reference;
    // Zero workers must come first: that pass has no scheduler and fills the reference that the
    // others are held against.
    for (const int workers : {0, 3, 8}) {
        // Nothing hands the scheduler to GridSdf; it just has to be alive while the constructor
        // runs, and it is destroyed at the end of each pass.
        std::unique_ptr<TaskScheduler> scheduler = workers > 0 ? std::make_unique<TaskScheduler>(workers) : nullptr;
        Error error;
        const GridSdf sdf(sphere, Explicit(0.02f), error);
        ASSERT_TRUE(error.IsOK());
        const DynamicArray<float>& values = sdf.GetGrid()->GetValues();
        if (reference.empty()) {
            reference.assign(values.begin(), values.end());
            // 1.01 / 0.02 rounds up to 51 cells, so 52 samples per axis and 140608 in total, which
            // leaves real work to divide among the workers.
            EXPECT_GT(reference.size(), 100000u);
        } else {
            // Exact equality, with the sizes compared too: splitting the work may not change even
            // the rounding of a sample.
            EXPECT_TRUE(std::equal(reference.begin(), reference.end(), values.begin(), values.end())) << workers;
        }
    }
}

TEST_F(LogCaptureTest, DiagnosticsWarnAboutCoarseGridsAndOpenMeshes) {
    Error error;
    GridSdfParams coarse;
    coarse.resolutionMode = GridSdfResolutionMode::LargestAxis;
    coarse.resolutionDelta = {1, 1, 1};
    // Three different minimums, so the warning text shows both that they were applied and that the
    // axes are printed in the right order.
    coarse.minGridResolution = {5, 8, 9};
    const GridSdf sdf(testing::UnitCubeMesh(), coarse, error);
    ASSERT_TRUE(error.IsOK());
    LogSdfColliderDiagnostics(sdf, "crate");
    const GridSdf fine(testing::UnitCubeMesh(), Explicit(0.1f), error);
    LogSdfColliderDiagnostics(fine, "fine");
    // The cube without its bottom faces.
    const auto cube = testing::UnitCubeMesh();
    // A flat list with three node indices per triangle, so triangle t starts at 3 * t.
    const std::vector<int>& c = cube->GetElementConnectivity();
    std::vector<Tri> triangles;
    // Starts at 2 because UnitCubeMesh lists the two bottom triangles first.
    for (size_t t = 2; t < c.size() / 3; ++t) {
        triangles.push_back({c[3 * t], c[3 * t + 1], c[3 * t + 2]});
    }
    const GridSdf open(std::make_shared<const TriangularMesh>(cube->GetCoordinates(), triangles), Explicit(0.1f),
                       error);
    LogSdfColliderDiagnostics(open, "bin");
    const auto messages = Messages();
    // Three colliders are logged but only two warn: the fine closed cube must stay silent.
    // Asserted before the messages are indexed.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].message,
              "Actor 'bin': The collider mesh is not topologically closed (not a closed surface).\n  "
              "The SDF sign may be incorrect, causing unreliable collision detection near the open "
              "boundaries.\n");
    EXPECT_EQ(messages[1].file, "tarvo_core/src/geometry/grid_sdf");
    EXPECT_EQ(messages[0].message,
              "Actor 'crate': SDF grid has very low resolution (5 x 8 x 9 cells).\n  This may cause inaccurate "
              "collision detection.\n  - For simple shapes like boxes or spheres, consider using ColliderType::Box or "
              "ColliderType::Sphere instead.\n  - For complex shapes, consider increasing the SDF grid resolution (see "
              "GridSdfParams documentation for details).\n");
}

TEST(GridSdfTest, OpenMeshIsFlagged) {
    // The cube without its top face.
    const auto cube = testing::UnitCubeMesh();
    const std::vector<int>& c = cube->GetElementConnectivity();
    std::vector<Tri> triangles;
    for (size_t t = 0; t < c.size() / 3; ++t) {
        // Triangles 2 and 3 of UnitCubeMesh form the face at z = 1.
        if (t != 2 && t != 3) {
            triangles.push_back({c[3 * t], c[3 * t + 1], c[3 * t + 2]});
        }
    }
    Error error;
    const GridSdf open(std::make_shared<const TriangularMesh>(cube->GetCoordinates(), triangles), Explicit(0.1f),
                       error);
    // A hole is no construction error: the grid is still built, and only the closed flag tells of
    // it.
    ASSERT_TRUE(error.IsOK());
    EXPECT_FALSE(open.IsClosedMesh());
    EXPECT_TRUE(open.HasGrid());
    // Inside the open box the signs still come out negative away from the missing face.
    const std::vector<Vec3> points = {{0.5f, 0.5f, 0.2f}, {0.5f, 0.5f, -0.3f}};
    const Contacts found = Query(open, points, kInf);
    EXPECT_LT(found.info.distances[0], 0.0f);
    EXPECT_GT(found.info.distances[1], 0.0f);
}

TEST(GridSdfTest, QueriesInterpolateAndClamp) {
    Error error;
    const GridSdf sdf(testing::UnitCubeMesh(), Explicit(0.05f, 0.1f), error);
    ASSERT_TRUE(error.IsOK());
    const Aabb& bounds = sdf.GetGrid()->GetBounds();

    // Every point reported with an infinite threshold; outside the grid the distance grows by the
    // distance to the grid box.
    const Vec3 corner{bounds.max[0], bounds.max[1], bounds.max[2]};
    // In order: inside and 0.2 below the top; 0.05 above the top but still in the grid; the grid's
    // last corner; 3 beyond that corner along x; inside and 0.25 from the face x = 0.
    const std::vector<Vec3> points = {
        {0.5f, 0.5f, 0.8f}, {0.5f, 0.5f, 1.05f}, corner, {corner[0] + 3, corner[1], corner[2]}, {0.25f, 0.5f, 0.5f}};
    const Contacts c = Query(sdf, points, kInf);
    ASSERT_EQ(c.indices.size(), points.size());
    // Contacts starts this at true, so false here was written by the query.
    EXPECT_FALSE(c.flag);
    EXPECT_NEAR(c.info.distances[0], -0.2f, 1e-5f);
    EXPECT_NEAR(c.info.distances[1], 0.05f, 2e-3f);
    const DynamicArray<float>& values = sdf.GetGrid()->GetValues();
    // The maximum corner is the last sample in memory, so the query has to return that value
    // without blending.
    EXPECT_NEAR(c.info.distances[2], values[values.size() - 1], 1e-6f);
    // Outside the grid the point is clamped to its box: the value at the corner plus the distance
    // of 3 back to it. The gradient then points along the way out, which is +x here.
    EXPECT_NEAR(c.info.distances[3], values[values.size() - 1] + 3.0f, 1e-5f);
    EXPECT_NEAR(c.info.distances[4], -0.25f, 1e-5f);
    EXPECT_NEAR(c.info.gradients[3][0], 1.0f, 1e-6f);
    EXPECT_NEAR(c.info.gradients[1][2], 1.0f, 1e-3f);
    // The nearest face is x = 0, so the signed distance grows towards -x even though the point is
    // inside.
    EXPECT_NEAR(c.info.gradients[4][0], -1.0f, 1e-3f);
    for (size_t i = 0; i < points.size(); ++i) {
        for (int k = 0; k < 3; ++k) {
            // With the identity pose the reported positions are the query points themselves.
            EXPECT_NEAR(c.points[i][k], points[i][k], 1e-5f);
        }
    }

    // A finite threshold (in-grid sampling): only points within it.
    const Contacts near = Query(sdf, points, 0.0f);
    // A threshold of zero keeps the two points with negative distance. The indices still refer to
    // the input list, not to the shortened result.
    EXPECT_EQ(near.indices, (DynamicArray<int>{0, 4}));
}

TEST(GridSdfTest, BatchesDoNotChangeResults) {
    Error error;
    const GridSdf sdf(testing::SphereMesh(12, 24, 0.5f, {0, 0, 0}), Explicit(0.05f), error);
    ASSERT_TRUE(error.IsOK());
    std::mt19937 rng(4);
    const std::vector<Vec3> points = testing::RandomPoints(rng, 600, -0.6f, 0.6f);
    const TransformRT pose{Quaternion{0.1f, 0.2f, 0.3f, 0.9f}.Normalized(), {0.05f, -0.02f, 0.01f}};
    const Contacts whole = Query(sdf, points, 0.0f, pose);
    // Both bounds matter: the threshold must keep some points and drop others, or index handling
    // across batches would go untested. The sphere fills about 30 percent of the sampled cube, so
    // around 180 of the 600 are expected.
    EXPECT_GT(whole.indices.size(), 100u);
    EXPECT_LT(whole.indices.size(), 500u);
    Contacts parts;
    for (int part = 0; part < 3; ++part) {
        const Span<const Vec3> sub(points.data() + 200 * part, 200);
        Contacts c = Query(sdf, sub, 0.0f, pose);
        for (size_t i = 0; i < c.indices.size(); ++i) {
            // A query numbers its points from the start of its own span, so the offset restores
            // the place in the whole list: index 5 of part 2 is point 405.
            parts.indices.push_back(c.indices[i] + 200 * part);
            parts.points.push_back(c.points[i]);
            parts.info.distances.push_back(c.info.distances[i]);
            parts.info.gradients.push_back(c.info.gradients[i]);
        }
    }
    // Exact comparisons throughout: a point's result may not depend on its neighbours in the batch
    // or on its position within it.
    EXPECT_EQ(whole.indices, parts.indices);
    EXPECT_EQ(whole.points, parts.points);
    EXPECT_EQ(whole.info.distances, parts.info.distances);
    EXPECT_EQ(whole.info.gradients, parts.info.gradients);
    // The same contacts through the parallel wrapper.
    TaskScheduler scheduler(3);
    Contacts parallel;
    FindPointContactsParallel(Span<const Vec3>(points), &sdf, ContactDetectionParams{0.0f, false}, pose,
                              parallel.indices, parallel.points, parallel.info, parallel.flag, 100);
    // The parallel version must also return the contacts in the order of the serial one, not just
    // the same set.
    EXPECT_EQ(parallel.indices, whole.indices);
    EXPECT_EQ(parallel.info.distances, whole.info.distances);
}

TEST(GridSdfTest, SaveAndRestoreKeepTheField) {
    Error error;
    const GridSdf built(testing::SphereMesh(12, 24, 0.5f, {0.2f, 0, 0}), Explicit(0.1f), error);
    ASSERT_TRUE(error.IsOK());
    GridSdfData data;
    built.GetGridSdfData(data);
    // A collider built from a mesh has no transform of its own, and the export leaves the three
    // parts unset instead of writing an identity.
    EXPECT_FALSE(data.scale.has_value());
    EXPECT_FALSE(data.rotation.has_value());
    EXPECT_FALSE(data.translation.has_value());
    EXPECT_EQ(data.values.size(), built.GetGrid()->GetValues().size());

    // Through the JSON and byte forms, then back to a collider.
    GridSdfData fromJson;
    // Zero issues means that each field was found and read. The exact comparison of the values
    // below also requires the text to keep the full float precision.
    ASSERT_EQ(testing::LoadJson(fromJson, testing::SaveJson(data)), 0);
    GridSdfData fromBytes;
    ASSERT_TRUE(testing::BytesRoundTrip(data, fromBytes));
    EXPECT_EQ(fromBytes.values, data.values);
    EXPECT_EQ(fromJson.values, data.values);
    EXPECT_EQ(fromJson.bounds.max, data.bounds.max);
    const GridSdf restored = GridSdf::Create(std::move(fromJson));
    // Create takes over the values of the moved data instead of copying them, so the comparisons
    // with fromJson have to come before it.
    EXPECT_TRUE(fromJson.values.empty());
    std::mt19937 rng(6);
    const std::vector<Vec3> points = testing::RandomPoints(rng, 300, -1, 1);
    const Contacts a = Query(built, points, kInf);
    const Contacts b = Query(restored, points, kInf);
    EXPECT_EQ(a.info.distances, b.info.distances);

    // Scale 2 with a rotation and translation: distances double, the export gives them back.
    GridSdfData scaled;
    built.GetGridSdfData(scaled);
    scaled.scale = NdArray<float, 3>{2, 2, 2};
    // Half angles: a rotation of 0.6 radians about z.
    const Quaternion q = Quaternion{0.0f, 0.0f, std::sin(0.3f), std::cos(0.3f)};
    scaled.rotation = q;
    scaled.translation = NdArray<float, 3>{1, 2, 3};
    const GridSdf big = GridSdf::Create(std::move(scaled));
    EXPECT_FLOAT_EQ(big.GetScale(), 2.0f);
    GridSdfData exported;
    big.GetGridSdfData(exported);
    ASSERT_TRUE(exported.scale.has_value() && exported.rotation.has_value() && exported.translation.has_value());
    // The transform was merged into the collider and is split up again for the export, so it is
    // compared with a tolerance. The quaternion must come back with the same sign as well.
    EXPECT_NEAR((*exported.scale)[0], 2.0f, 1e-5f);
    EXPECT_NEAR(exported.rotation->z, q.z, 1e-5f);
    EXPECT_NEAR(exported.rotation->w, q.w, 1e-5f);
    EXPECT_NEAR((*exported.translation)[2], 3.0f, 1e-6f);
    // A grid point p maps to actor R (2 p) + t; its distance doubles.
    const std::vector<Vec3> gridPoints = {{0.2f, 0, 0}, {0.5f, 0.1f, 0}};
    std::vector<Vec3> actorPoints;
    for (const Vec3& p : gridPoints) {
        // Scale first, then rotation, then translation: grid point (0.5, 0.1, 0) becomes (1, 0.2,
        // 0), is turned about z and shifted by (1, 2, 3).
        const Vec3 r = q.Rotate({2 * p[0], 2 * p[1], 2 * p[2]});
        actorPoints.push_back({r[0] + 1, r[1] + 2, r[2] + 3});
    }
    const Contacts small = Query(built, gridPoints, kInf);
    const Contacts doubled = Query(big, actorPoints, kInf);
    for (size_t i = 0; i < gridPoints.size(); ++i) {
        EXPECT_NEAR(doubled.info.distances[i], 2 * small.info.distances[i], 1e-5f);
        // Gradients are only rotated. Distance and length both double, so their ratio, and with it
        // the unit length, stays the same.
        const Vec3 g = q.Rotate(small.info.gradients[i]);
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(doubled.info.gradients[i][k], g[k], 1e-4f);
            EXPECT_NEAR(doubled.points[i][k], actorPoints[i][k], 1e-5f);
        }
    }

    // A mirroring export gives a negative first scale component.
    GridSdfData mirrored;
    built.GetGridSdfData(mirrored);
    // Flips x alone, which no rotation can express, so the sign has to survive in the exported
    // scale.
    mirrored.scale = NdArray<float, 3>{-1, 1, 1};
    const GridSdf mirror = GridSdf::Create(std::move(mirrored));
    GridSdfData mirrorExport;
    mirror.GetGridSdfData(mirrorExport);
    ASSERT_TRUE(mirrorExport.scale.has_value());
    EXPECT_NEAR((*mirrorExport.scale)[0], -1.0f, 1e-6f);
}

TEST(GridSdfTest, UnvalidatedDataIsRefusedWithAnError) {
    // One way to damage valid data each: `spoil` changes a single field, so the message can come
    // only from the check on that field. The lambdas capture nothing and therefore convert to
    // plain function pointers.
    struct Case {
        const char* what;
        void (*spoil)(GridSdfData&);
        const char* message;
    };
    const Case cases[] = {
        {"flat dims",
         [](GridSdfData& d) {
             d.dims = {1, 8, 8};
         },
         "Invalid SDF grid dimensions: every axis needs at least 2 samples."},
        {"value count", [](GridSdfData& d) { d.values.pop_back(); },
         "SDF grid value count does not match its dimensions."},
        {"bounds", [](GridSdfData& d) { d.bounds.max[1] = d.bounds.min[1]; },
         "SDF grid bounds must be finite and non-empty."},
        {"scale",
         [](GridSdfData& d) {
             d.scale = NdArray<float, 3>{0, 1, 1};
         },
         "SDF grid transform has degenerate scale."},
        {"rotation",
         [](GridSdfData& d) {
             d.rotation = Quaternion{0, 0, 0, NAN};
         },
         "SDF grid transform must be finite."},
    };
    Error buildError;
    const GridSdf built(testing::UnitCubeMesh(), Explicit(0.25f), buildError);
    for (const Case& c : cases) {
        GridSdfData data;
        // Exported anew for each case, because Create consumes the data and the earlier damage
        // must not carry over.
        built.GetGridSdfData(data);
        c.spoil(data);
        Error error;
        // The overload with an Error reports bad data and returns a collider without a grid; the
        // one without it asserts, as the death test shows.
        const GridSdf sdf = GridSdf::Create(std::move(data), error);
        EXPECT_STREQ(error.GetMessage(), c.message) << c.what;
        EXPECT_FALSE(sdf.HasGrid()) << c.what;
    }
    // The same export left undamaged must pass, which shows that the refusals above come from the
    // damage alone.
    GridSdfData good;
    built.GetGridSdfData(good);
    Error ok;
    EXPECT_TRUE(GridSdf::Create(std::move(good), ok).HasGrid());
    EXPECT_TRUE(ok.IsOK());
}

TEST(GridSdfDeathTest, ProgrammingErrorsAreAssertions) {
    testing::InstallStderrAssertHandler();
    GridSdfData data;
    // One sample along x cannot form a voxel. The value count below is 1 * 2 * 2 = 4, in line with
    // these dimensions, so the dimension check is the one that fires.
    data.dims = {1, 2, 2};
    data.values.Resize(4);
    data.bounds = {{0, 0, 0, 1}, {1, 1, 1, 1}};
    EXPECT_EXIT(
        GridSdf::Create(std::move(data)), ::testing::KilledBySignal(SIGTRAP),
        "\\(gridDims\\[0\\] >= 2\\) && \\(gridDims\\[1\\] >= 2\\) && \\(gridDims\\[2\\] >= 2\\) \\| Invalid grid "
        "dimensions\\. The smallest grid has 8 samples for the corners of one voxel\\. \\| "
        "tarvo_core/include/tarvo_core/geometry/scalar_field_inl");
    // A 2 x 2 x 2 grid needs 8 values and gets 3.
    EXPECT_EXIT(DenseGrid3D<float>({2, 2, 2}, Aabb{}, Aabb{}, DynamicArray<float>{1, 2, 3}),
                ::testing::KilledBySignal(SIGTRAP), "optionalValues.size\\(\\) == dataSize \\| Array size mismatch");
    // An empty value array is accepted, unlike one of the wrong length, and gives the matrix
    // checks below a valid grid.
    const auto grid = std::make_shared<const DenseGrid3D<float>>(
        NdArray<int, 3>{2, 2, 2}, Aabb{{0, 0, 0, 1}, {1, 1, 1, 1}}, Aabb{}, DynamicArray<float>());
    // The last row should be {0, 0, 0, 1}; the extra 1 in its third lane makes the matrix more
    // than scale, rotation and translation.
    NdArray<Simd<float, 4>, 4> m{Simd<float, 4>{1, 0, 0, 0}, Simd<float, 4>{0, 1, 0, 0}, Simd<float, 4>{0, 0, 1, 0},
                                 Simd<float, 4>{0, 0, 1, 1}};
    // The extra parentheses keep the comma inside the braces from splitting the macro argument.
    EXPECT_EXIT((GridSdf{grid, m}), ::testing::KilledBySignal(SIGTRAP),
                "\\(actorFromGrid\\[3\\] == Vec4r\\{0_r, 0_r, 0_r, 1_r\\}\\) \\| GridSdf has invalid transformation "
                "matrix\\. It may only contain scale, rotation \\(or mirroring\\), and translation\\.");
    // Repairs the last row so that the check on it passes and the scale check is reached.
    m[3] = {0, 0, 0, 1};
    // The second row loses its rotation and scale part, which makes that scale zero; the 5 is only
    // translation and cannot make up for it.
    m[1] = {0, 0, 0, 5};
    EXPECT_EXIT((GridSdf{grid, m}), ::testing::KilledBySignal(SIGTRAP),
                "AllTrue<3>\\(scaleVec > std::numeric_limits<real>::epsilon\\(\\)\\) \\| GridSdf transformation matrix "
                "has degenerate scale");
    // m still has the degenerate row, yet the message is about the grid, so the pointer is checked
    // before the matrix.
    EXPECT_EXIT((GridSdf{nullptr, m}), ::testing::KilledBySignal(SIGTRAP), "_distanceGrid != nullptr");
}

} // namespace
} // namespace tarvo
