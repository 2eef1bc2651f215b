/*
 * Checks the point-cloud collider from parameter validation through set-up on an entity, the
 * spatial hash table, the neighbour search and the per-contact fields to the nodal weights. Small
 * builders turn node lists, meshes and polylines into clouds, and the helpers Search and Fields
 * hold the state of one pipeline stage so that a test can run it with different inputs. Call order
 * matters: a table starts empty, is filled from the displacements and is then searched with the
 * same displacements. Expected values come from hand calculation, a brute-force search or finite
 * differences. Worker-count tests compute a result before creating a TaskScheduler and compare it
 * with results computed while one exists.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tarvo_core/geometry/triangular_mesh.h"
#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/tasks/task_scheduler.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

#include "contact/point_cloud_fixtures.h"
#include "contact/tarvo_point_cloud_contact.h"

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;
using Ints = std::vector<int>;
// Every ordered comparison with NaN is false, so a check written as "radius <= 0 fails" would let
// it through while "radius > 0 passes" would not. The validation cases rely on that difference.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A baseline that validation accepts; each test then changes the fields it is about. The ratio is
// above 1, so turning self contact on keeps the set valid.
experimental::PointCloudColliderParams ValidParams() {
    experimental::PointCloudColliderParams p;
    p.radius = 0.01f;
    p.selfContactExclusionRatio = 2.0f;
    p.hashTableLoadFactor = 1.0f;
    return p;
}

// A flat grid at height z; with `bent` the heights vary linearly over the grid.
std::shared_ptr<const TriangularMesh> GridMesh(int nx, int ny, float spacing, float z = 0.0f, bool bent = false) {
    // With `bent` the argument z is ignored: the node at (1, 0) gets height 0.3 + 0.1 = 0.4. The
    // heights stay linear in x and y, so the sheet is a tilted plane whose third coordinate
    // differs from node to node.
    return testing::SheetMesh(nx, ny, spacing, [z, bent](const Vec3& p) {
        return Vec3{p[0], p[1], bent ? 0.3f * p[0] - 0.7f * p[1] + 0.1f : z};
    });
}

// Makes one collider point per node, with the point id equal to the node index. With
// numDofsPerNode = 4 the displacement of node n starts at float 4n, and the fourth float is not
// part of the position.
CColliderPointCloudDiscretization NodalCloud(const std::vector<Vec3>& nodes, int numDofsPerNode = 3) {
    CColliderPointCloudDiscretization cloud;
    cloud.numDofsPerNode = numDofsPerNode;
    FemDiscretization<NodalColliderElement> fem;
    for (size_t n = 0; n < nodes.size(); ++n) {
        NodalColliderElement& e = fem.femElements.emplace_back();
        e.elementIndex = int(n);
        e.node = int(n);
        e.referencePosition = nodes[n];
        // The weights 0.5, 1.5, 2.5 and so on differ from node to node, so a contact that picks up
        // the weight of another collider point shows in the field test.
        e.weight = 0.5f + float(n);
    }
    cloud.discretization = std::move(fem);
    return cloud;
}

// Samples each triangle at Q points. Elements are added in mesh order, so point q of triangle t
// has the id t * Q + q, which the numbering and Jacobian tests count on.
template <int Q> CColliderPointCloudDiscretization TriangleCloud(const TriangularMesh& mesh) {
    CColliderPointCloudDiscretization cloud;
    FemDiscretization<triangular::Pk2DElement<1, Q>> fem;
    const auto& nodes = mesh.GetCoordinates();
    const auto& connectivity = mesh.GetElementConnectivity();
    for (int t = 0; t < mesh.GetNumElements(); ++t) {
        fem.femElements.emplace_back(t, Span<const Vec3>(nodes), Span<const int>(connectivity));
    }
    // The surface variant is nested in the cloud's own variant: a test reaches the elements
    // through alternative 1 of the cloud and then the alternative of the quadrature rule.
    cloud.discretization = SurfaceDiscretizationVariant(std::move(fem));
    return cloud;
}

// The polyline's segments with Q Gauss points, closed when wrap is not 0; the nodes must outlive
// them.
template <int Q> FemDiscretization<segment::Pk1DElement<1, Q>> Segments(const std::vector<Vec3>& nodes, int wrap) {
    // Q must be 1, 2 or 3, which map to the types 0, 1 and 2. The type picks the variant
    // alternative at run time while Q picks it at compile time; if the two disagreed, std::get
    // would throw.
    const auto type = static_cast<SegmentElementType>(Q == 1 ? 0 : Q == 2 ? 1 : 2);
    return std::get<FemDiscretization<segment::Pk1DElement<1, Q>>>(
        MakeSegmentDiscretization(type, Span<const Vec3>(nodes), wrap != 0).value);
}

// What a shell's set-up hands over for the mesh.
PointCloudColliderSource ShellSource(const TriangularMesh& mesh) {
    // The source borrows the mesh through a span and a raw pointer, so the mesh must live until
    // set-up has returned. Contact dimension and DOFs per node keep their defaults, which the
    // shell test sees arrive as 2 and 3.
    PointCloudColliderSource source;
    source.nodes = Span<const Vec3>(mesh.GetCoordinates());
    source.surface = &mesh;
    return source;
}

// Hands over the vector's pointer and length. Build a new view after anything that can reallocate
// `u`, rather than keeping one.
DisplacementView View(const std::vector<float>& u) { return DisplacementView(u.data(), int32_t(u.size())); }

// ---- parameters, set-up and tables

class PointCloudColliderTest : public testing::LogCaptureTest {};

// The table fixes both the conditions and their order: radius, then ratio, then load factor. A row
// with radius 0 and load 0 expects the radius message, and one with ratio 1 and load 0 expects the
// ratio message if self contact is on.
TEST_F(PointCloudColliderTest, ValidationReportsTheFirstFailingCheck) {
    const std::string radius = "Point-cloud collider radius must be positive.";
    const std::string ratio = "Point-cloud self-contact exclusion ratio must be > 1.";
    const std::string load = "Hash table load factor must be positive.";
    // An empty `expected` means that the parameters pass. The ratio counts only with `self` set,
    // so 0.5 passes without it while exactly 1.0 fails with it. A load factor of 1e-30 passes here
    // because it is positive; it is refused later, once the number of points is known.
    struct Case {
        float radius;
        float ratio;
        float load;
        bool self;
        std::string expected;
    } cases[] = {
        {0.0f, 2.0f, 1.0f, false, radius},  {-1.0f, 2.0f, 1.0f, false, radius}, {kNaN, 2.0f, 1.0f, true, radius},
        {0.01f, 0.5f, 1.0f, false, ""},     {0.01f, 1.0f, 1.0f, true, ratio},   {0.01f, 1.0001f, 1.0f, true, ""},
        {0.01f, kNaN, 1.0f, true, ratio},   {0.0f, 2.0f, 0.0f, false, radius},  {0.01f, 2.0f, -1.0f, false, load},
        {0.01f, 2.0f, kNaN, false, load},   {0.01f, 1.0f, 0.0f, true, ratio},   {0.01f, 2.0f, 1e-30f, false, ""},
    };
    for (const Case& c : cases) {
        // Names the failing row by its four inputs, with the bool turned into a float so that it
        // fits in the same vector.
        SCOPED_TRACE(::testing::PrintToString(std::vector<float>{c.radius, c.ratio, c.load, float(c.self)}));
        experimental::PointCloudColliderParams p = ValidParams();
        p.radius = c.radius;
        p.selfContactExclusionRatio = c.ratio;
        p.hashTableLoadFactor = c.load;
        p.enableSelfContact = c.self;
        // A fresh Error for each row, so a message from the row before cannot satisfy this one.
        Error error;
        ValidatePointCloudColliderParams(p, error);
        EXPECT_EQ(std::string(error.GetMessage()), c.expected);
        if (!c.expected.empty()) {
            // The error must also carry the source file of the check, not just its text.
            EXPECT_NE(std::string(error.GetFile()).find("tarvo_point_cloud_contact"), std::string::npos);
        }
    }
}

// Set-up must be all or nothing: after a refusal the entity carries neither the tag nor any of the
// collider's components, so systems that select by them do not see a half-built collider.
TEST_F(PointCloudColliderTest, SetUpRefusesWhatCannotBuildATableAndAttachesNothing) {
    const auto mesh = GridMesh(5, 2, 0.1f); // 10 nodes, 4 triangles
    // Runs one set-up on a new registry and entity and returns the message, empty on success. The
    // new registry matters because components left by an earlier successful attempt would break
    // the check that nothing was attached.
    const auto attempt = [&](const experimental::PointCloudColliderParams& p) {
        entt::basic_registry<entt::entity> registry;
        const entt::entity e = registry.create();
        Error error;
        const bool added = AddPointCloudCollider(registry, e, p, ContactParams{}, ShellSource(*mesh), error);
        EXPECT_EQ(added, error.IsOK());
        if (!added) {
            // The second pair of parentheses keeps the commas of the template argument list from
            // being read as separators between macro arguments.
            EXPECT_FALSE((registry.any_of<TagUsePointCloudContact, CPointCloudColliderParams, SpatialHashTable,
                                          CColliderPointCloudDiscretization, CNodalWeights>(e)));
        }
        return std::string(error.GetMessage());
    };
    // 10 points at a load factor of 1e-30 would need 1e31 bins: refused, not trapped.
    experimental::PointCloudColliderParams p = ValidParams();
    p.hashTableLoadFactor = 1e-30f;
    EXPECT_EQ(attempt(p), "Point-cloud spatial hash load factor produced an invalid bin count.");
    // 2e7 bins for 10 points would be 128 MiB of empty bins (and as much reserved): refused too,
    // while 1e7 bins stay within the 2^24 that any cloud may have.
    p.hashTableLoadFactor = 5e-7f;
    EXPECT_EQ(attempt(p), "Point-cloud spatial hash load factor produced an invalid bin count.");
    p.hashTableLoadFactor = 1e-6f;
    EXPECT_EQ(attempt(p), "");
    p = ValidParams();
    p.radius = 0.0f;
    EXPECT_EQ(attempt(p), "Point-cloud collider radius must be positive.");
    p = ValidParams();
    p.useSurfaceQuadraturePoints = true;
    // A value that set-up does not accept as a surface element type. The type is looked at because
    // useSurfaceQuadraturePoints is set; the same parameters pass once a known type replaces it.
    p.surfaceElementType = static_cast<ActorBoundaryElementType>(9);
    EXPECT_EQ(attempt(p), "Invalid surface element type.");
    p.surfaceElementType = ActorBoundaryElementType::P1Q6;
    EXPECT_EQ(attempt(p), "");
}

// Calling CreateSpatialHashTable directly skips the check that set-up makes. The same message then
// arrives as a recorded assertion, and the caller still gets a usable object with a single bin.
TEST_F(PointCloudColliderTest, TheBinCountThatCannotBeBuiltIsAnAssertionWithoutATable) {
    // The reference stays bound to the live list of reports, so later assertions appear in it and
    // clear() starts a new count.
    auto& reports = testing::RecordAssertions();
    std::vector<Vec3> nodes(10, Vec3{0.0f, 0.0f, 0.0f});
    experimental::PointCloudColliderParams p = ValidParams();
    p.hashTableLoadFactor = 1e-30f;
    const SpatialHashTable table = CreateSpatialHashTable(p, NodalCloud(nodes), 0.0f);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "Point-cloud spatial hash load factor produced an invalid bin count.");
    EXPECT_EQ(table.GetTableSize(), 1);
    // The expected value is computed in float and then widened, because the comparison is exact;
    // the same quotient in double would round differently.
    EXPECT_EQ(ComputeMinNumBins(10, 1e-30f), double(std::ceil(10.0f / 1e-30f)));
    // Dividing by a load factor of 0 gives infinity, and dividing by infinity gives 0 bins. Both
    // ends must be refused, since at least one bin is needed.
    EXPECT_FALSE(IsValidMinNumBins(ComputeMinNumBins(10, 0.0f), 10));
    EXPECT_FALSE(IsValidMinNumBins(ComputeMinNumBins(1, std::numeric_limits<float>::infinity()), 1));
    EXPECT_FALSE(IsValidMinNumBins(0.0, 10));
    EXPECT_TRUE(IsValidMinNumBins(1.0, 10));
    // At most 2^24 bins, or 64 a point for larger clouds, and never beyond what an int holds.
    const double small = 16777216.0;
    EXPECT_TRUE(IsValidMinNumBins(small, 10));
    EXPECT_FALSE(IsValidMinNumBins(small + 1.0, 10));
    // 64 * 300000 = 19200000 exceeds 2^24, so here the bound per point decides. The two bounds
    // meet at 2^24 / 64 = 262144 points.
    EXPECT_TRUE(IsValidMinNumBins(64.0 * 300000.0, 300000));
    EXPECT_FALSE(IsValidMinNumBins(64.0 * 300000.0 + 1.0, 300000));
    // With 2^30 points, 64 bins a point would be 2^36, so the range of int is the limit that
    // applies: 2147483647 passes and one more does not.
    EXPECT_TRUE(IsValidMinNumBins(2147483647.0, 1 << 30));
    EXPECT_FALSE(IsValidMinNumBins(2147483648.0, 1 << 30));

    // A count within int range but beyond the bound is the same assertion.
    reports.clear();
    // 2e7 bins would fit in an int, so this case reaches the bound on table size rather than the
    // one on integer range.
    p.hashTableLoadFactor = 5e-7f;
    EXPECT_EQ(CreateSpatialHashTable(p, NodalCloud(nodes), 0.0f).GetTableSize(), 1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "Point-cloud spatial hash load factor produced an invalid bin count.");
}

// Follows one shell through set-up and checks that the component weights and the weights inside
// the cloud are the same numbers, and that the table is sized for the cloud but not yet filled.
TEST_F(PointCloudColliderTest, ShellSetUpGivesNodalWeightsAndTheTableOfItsCloud) {
    const auto mesh = GridMesh(3, 3, 1.0f); // 8 unit right triangles of area 1/2
    entt::basic_registry<entt::entity> registry;
    const entt::entity e = registry.create();
    const PointCloudColliderSource source = ShellSource(*mesh);
    ContactParams contact;
    // Powers of two are used for the thresholds and the radius, so their sum 0.875 is exact in
    // float and the cell size can be compared with EXPECT_EQ.
    contact.penaltyThresholdDefault = 0.25f;
    contact.penaltyThresholdExtraPadding = 0.125f;
    experimental::PointCloudColliderParams p = ValidParams();
    p.radius = 0.5f;
    p.hashTableLoadFactor = 3.0f;
    Error error;
    ASSERT_TRUE(AddPointCloudCollider(registry, e, p, contact, source, error)) << error.GetMessage();
    EXPECT_TRUE(registry.all_of<TagUsePointCloudContact>(e));
    EXPECT_EQ(registry.get<CPointCloudColliderParams>(e).contactDimension, 2);
    EXPECT_EQ(registry.get<CPointCloudColliderParams>(e).radius, 0.5f);
    const auto& cloud = registry.get<CColliderPointCloudDiscretization>(e);
    EXPECT_EQ(cloud.numDofsPerNode, 3);
    EXPECT_EQ(cloud.reserved, 0u);
    // Alternative 0 is the nodal cloud, chosen because no quadrature sampling was asked for; hence
    // nine points for the nine nodes.
    ASSERT_EQ(cloud.discretization.index(), 0u);
    EXPECT_EQ(GetNumColliderPoints(cloud), 9);
    // A corner with one triangle (1/6), an edge node with three (1/2), the centre with six (1).
    const DynamicArray<float>& weights = registry.get<CNodalWeights>(e).weights;
    // Each triangle gives (1/2) / 3 = 1/6 to each of its nodes. The corners differ, 1/6 or 1/3,
    // because the quads' diagonals run one way, so two corners touch one triangle and two touch
    // two. The nine values add up to the sheet's area, 4.
    const std::vector<float> expected = {1 / 6.f, 1 / 2.f, 1 / 3.f, 1 / 2.f, 1.f, 1 / 2.f, 1 / 3.f, 1 / 2.f, 1 / 6.f};
    ASSERT_EQ(weights.size(), expected.size());
    for (size_t n = 0; n < expected.size(); ++n) {
        EXPECT_NEAR(weights[n], expected[n], 1e-6f) << n;
        EXPECT_EQ(std::get<0>(cloud.discretization).femElements[n].weight, weights[n]);
    }
    const SpatialHashTable& table = registry.get<SpatialHashTable>(e);
    EXPECT_EQ(table.GetCellSize(), 0.25f + 0.125f + 0.5f);
    EXPECT_EQ(table.GetTableSize(), 4); // ceil(9 / 3) = 3, rounded up
    // Set-up reserves room for nine points but inserts none; that is left to
    // UpdateSpatialHashTable, and searching before it has run is an assertion.
    EXPECT_EQ(table.GetNumPoints(), 0);
    EXPECT_EQ(table.GetMaxNumPoints(), 9);
}

// Segments of length 1 and 2 give half their length to each end: 0.5, then 0.5 + 1 = 1.5, then 1.
// A rod keeps these weights in the cloud itself and gets no CNodalWeights component.
TEST_F(PointCloudColliderTest, RodSetUpSharesItsLengthOutToTheNodes) {
    const std::vector<Vec3> nodes = {{0, 0, 0}, {1, 0, 0}, {3, 0, 0}};
    entt::basic_registry<entt::entity> registry;
    const entt::entity e = registry.create();
    // Type 2, with three Gauss points a segment. The source keeps a pointer to this variant, so it
    // must stay alive over all three set-up calls below.
    const SegmentDiscretizationVariant segments = Segments<3>(nodes, 0);
    PointCloudColliderSource source;
    source.contactDimension = 1;
    source.numDofsPerNode = 4;
    source.nodes = Span<const Vec3>(nodes);
    source.segments = &segments;
    experimental::PointCloudColliderParams p = ValidParams();
    Error error;
    ASSERT_TRUE(AddPointCloudCollider(registry, e, p, ContactParams{}, source, error));
    EXPECT_FALSE(registry.all_of<CNodalWeights>(e));
    EXPECT_EQ(registry.get<CPointCloudColliderParams>(e).contactDimension, 1);
    const auto& cloud = registry.get<CColliderPointCloudDiscretization>(e);
    EXPECT_EQ(cloud.numDofsPerNode, 4);
    const auto& nodal = std::get<0>(cloud.discretization).femElements;
    ASSERT_EQ(nodal.size(), 3u);
    EXPECT_NEAR(nodal[0].weight, 0.5f, 1e-6f);
    EXPECT_NEAR(nodal[1].weight, 1.5f, 1e-6f);
    EXPECT_NEAR(nodal[2].weight, 1.0f, 1e-6f);
    // Sampling the segments needs segments of the chosen type.
    p.useSegmentQuadraturePoints = true;
    p.segmentElementType = 2;
    ASSERT_TRUE(AddPointCloudCollider(registry, e, p, ContactParams{}, source, error));
    EXPECT_EQ(GetNumColliderPoints(registry.get<CColliderPointCloudDiscretization>(e)), 6);
    // The segments were built with type 2. Asking for type 1 is refused rather than converted, so
    // the requested type and the supplied discretization must agree.
    p.segmentElementType = 1;
    EXPECT_FALSE(AddPointCloudCollider(registry, e, p, ContactParams{}, source, error));
    EXPECT_STREQ(error.GetMessage(), "Invalid segment element type.");
}

// Covers the sizing rule and then a full refill: bounds, bin membership, order within a bin and
// the removal of old entries.
TEST_F(PointCloudColliderTest, TablesAreSizedByTheLoadFactorAndRefilledFromTheDisplacements) {
    std::vector<Vec3> ten(10, Vec3{0.0f, 0.0f, 0.0f});
    std::vector<Vec3> five(5, Vec3{0.0f, 0.0f, 0.0f});
    experimental::PointCloudColliderParams p = ValidParams();
    p.hashTableLoadFactor = 3.0f;
    // 10 / 3 rounds up to 4 bins. Below, 5 / 0.5 = 10 bins become 16, which shows the further
    // rounding up of the table size.
    EXPECT_EQ(CreateSpatialHashTable(p, NodalCloud(ten), 0.0f).GetTableSize(), 4);
    p.hashTableLoadFactor = 0.5f;
    SpatialHashTable table = CreateSpatialHashTable(p, NodalCloud(five), 0.04f);
    EXPECT_EQ(table.GetTableSize(), 16);
    // The cell size is the padding plus the radius, the same sum that the neighbour search uses as
    // its reach. Points within reach of a query are therefore at most one cell away along each
    // axis.
    EXPECT_EQ(table.GetCellSize(), 0.04f + 0.01f);

    // Five points (four floats a node), displaced; a refill puts exactly them in the table.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> coordinate(-1.0f, 1.0f);
    for (Vec3& x : five) {
        x = {coordinate(random), coordinate(random), coordinate(random)};
    }
    const CColliderPointCloudDiscretization cloud = NodalCloud(five, 4);
    p.hashTableLoadFactor = 1.0f;
    table = CreateSpatialHashTable(p, cloud, 0.2f);
    std::vector<float> u(20);
    for (float& v : u) {
        v = coordinate(random);
    }
    // The reference points into `u`, so the later change to `u` is seen by the second update
    // without building a new reference.
    CFinalDisplacementRef<TimeStep::Current> ref;
    ref.count = int32_t(u.size());
    ref.data = u.data();
    UpdateSpatialHashTable(entt::get<TagUsePointCloudContact>, cloud, ref, table);
    EXPECT_EQ(table.GetNumPoints(), 5);
    Vec3 lo{1e9f, 1e9f, 1e9f};
    Vec3 hi{-1e9f, -1e9f, -1e9f};
    std::vector<int> binOf(5);
    for (int j = 0; j < 5; ++j) {
        const Vec3 x = GetColliderPointPosition(cloud, View(u), j);
        for (int k = 0; k < 3; ++k) {
            // Node j starts at float 4j. A stride of 3 would read another node's values from the
            // second node on. A nodal point is one plain addition, so the comparison is exact.
            EXPECT_EQ(x[k], five[size_t(j)][k] + u[size_t(4 * j + k)]);
            lo[k] = std::min(lo[k], x[k]);
            hi[k] = std::max(hi[k], x[k]);
        }
        binOf[size_t(j)] = table.ComputeBin(x);
    }
    EXPECT_EQ(table.GetBoundsMin(), lo);
    EXPECT_EQ(table.GetBoundsMax(), hi);
    // Walks one bin: the head gives the first point, the next links give the rest, and -1 ends the
    // chain.
    const auto chain = [&](int bin) {
        Ints ids;
        for (int j = table.GetBinHead(bin); j != -1; j = table.GetNextPoint(j)) {
            ids.push_back(j);
        }
        return ids;
    };
    for (int bin = 0; bin < table.GetTableSize(); ++bin) {
        Ints expected;
        // Counts down because a bin lists its newest point first: points are inserted in id order,
        // each becoming the new head. The comparison therefore checks order as well as membership.
        for (int j = 4; j >= 0; --j) {
            if (binOf[size_t(j)] == bin) {
                expected.push_back(j);
            }
        }
        EXPECT_EQ(chain(bin), expected) << bin;
    }
    // Point 2 moves far away: it leaves its old bin.
    const int before = binOf[2];
    // Float 8 is the x displacement of node 2, as 2 * 4 + 0 = 8.
    u[8] += 50.0f;
    // The table is rebuilt by the update, not extended: without a reset, point 2 would still hang
    // in its old bin and the bounds would be stale.
    UpdateSpatialHashTable(entt::get<TagUsePointCloudContact>, cloud, ref, table);
    const int after = table.ComputeBin(GetColliderPointPosition(cloud, View(u), 2));
    // Different cells can hash to the same bin, so this makes sure that the move really changed
    // the bin before the two chains are compared.
    ASSERT_NE(after, before);
    const Ints old = chain(before);
    EXPECT_EQ(std::count(old.begin(), old.end(), 2), 0);
    const Ints now = chain(after);
    EXPECT_EQ(std::count(now.begin(), now.end(), 2), 1);
    EXPECT_EQ(table.GetBoundsMax()[0], GetColliderPointPosition(cloud, View(u), 2)[0]);
}

// Fixes the id scheme that the search and the contact fields share, and ties rest positions to
// shape values: both must describe the same point of the same element.
TEST_F(PointCloudColliderTest, PointsAreNumberedElementMajorAndFollowTheirNodesShapeValues) {
    const std::vector<Vec3> seven(7, Vec3{0.0f, 0.0f, 0.0f});
    EXPECT_EQ(GetNumColliderPoints(NodalCloud(seven)), 7);
    const auto mesh = GridMesh(3, 2, 0.5f); // 4 triangles
    const CColliderPointCloudDiscretization six = TriangleCloud<6>(*mesh);
    EXPECT_EQ(GetNumColliderPoints(six), 24);
    const auto& triangles = std::get<2>(std::get<1>(six.discretization)).femElements;
    // 13 = 2 * 6 + 1, hence point 1 of triangle 2 with six points a triangle.
    EXPECT_EQ(GetColliderPointRestPosition(six, 13), triangles[2].quadraturePositions[1]);

    // Displacing every node by its own rest position doubles every point of a linear element:
    // the shape values match the points' barycentric coordinates and nodes.
    const auto doubled = [](const CColliderPointCloudDiscretization& cloud, const std::vector<Vec3>& nodes) {
        std::vector<float> u(nodes.size() * size_t(cloud.numDofsPerNode), 0.0f);
        for (size_t n = 0; n < nodes.size(); ++n) {
            for (int k = 0; k < 3; ++k) {
                u[n * size_t(cloud.numDofsPerNode) + size_t(k)] = nodes[n][k];
            }
        }
        for (int j = 0; j < GetNumColliderPoints(cloud); ++j) {
            const Vec3 rest = GetColliderPointRestPosition(cloud, j);
            const Vec3 x = GetColliderPointPosition(cloud, View(u), j);
            for (int k = 0; k < 3; ++k) {
                EXPECT_NEAR(x[k], 2.0f * rest[k], 1e-5f) << j;
            }
        }
    };
    // The tilted sheet gives every node a height that depends on x and y, so a mistake in the z
    // component is not hidden by zeros.
    const auto bent = GridMesh(3, 2, 0.5f, 0.0f, true);
    const std::vector<Vec3>& meshNodes = bent->GetCoordinates();
    doubled(TriangleCloud<1>(*bent), meshNodes);
    doubled(TriangleCloud<3>(*bent), meshNodes);
    doubled(TriangleCloud<7>(*bent), meshNodes);
    doubled(TriangleCloud<16>(*bent), meshNodes);
    const std::vector<Vec3> polyline = {{0, 0, 0}, {1, 0.5f, 0}, {1.5f, 2, 1}, {0, 1, 2}};
    // Segments only tests `wrap` against 0: 0 leaves the polyline open and 4 closes it, which adds
    // a segment from the last node back to node 0.
    for (const int wrap : {0, 4}) {
        CColliderPointCloudDiscretization rod;
        rod.numDofsPerNode = 4;
        rod.discretization = SegmentDiscretizationVariant(Segments<2>(polyline, wrap));
        doubled(rod, polyline);
        rod.discretization = SegmentDiscretizationVariant(Segments<3>(polyline, wrap));
        doubled(rod, polyline);
    }
}

// ---- neighbour search

struct Search {
    // Holds everything that a search reads. The table depends on the radius, load factor, padding
    // and displacements, so call Refill after changing any of them; Run itself does not refresh
    // the table.
    experimental::PointCloudColliderParams params = ValidParams();
    CColliderPointCloudDiscretization cloud;
    std::vector<float> u;
    // Optional because the table can be built only in the constructor's body, after the parameters
    // have been set; Refill then replaces it whole.
    std::optional<SpatialHashTable> table;
    float padding = 0.0f;

    Search(const std::vector<Vec3>& points, float radius, float pad, float loadFactor = 1.0f)
        : cloud(NodalCloud(points)), u(points.size() * 3, 0.0f), padding(pad) {
        params.radius = radius;
        params.hashTableLoadFactor = loadFactor;
        Refill();
    }
    // Creates the table anew and fills it from `u`. Run passes the same `u` for the exact distance
    // test, so skipping this after a change would pair old bins with new positions.
    void Refill() {
        table.emplace(CreateSpatialHashTable(params, cloud, padding));
        CFinalDisplacementRef<TimeStep::Current> ref;
        ref.count = int32_t(u.size());
        ref.data = u.data();
        UpdateSpatialHashTable(entt::get<TagUsePointCloudContact>, cloud, ref, *table);
    }
    // Returns one list of collider point ids for each query. By default both frames are the
    // identity and there is no colliding discretization, which is enough as long as `self` is
    // false. The null pointer carries a type because the parameter takes either a surface or a
    // segment pointer.
    DynamicArray<DynamicArray<int>> Run(const std::vector<Vec3>& queries, bool self = false,
                                        const CollidingPointCloudDiscretization& colliding =
                                            static_cast<const CFemSurfaceDiscretization*>(nullptr),
                                        const Ints& indices = {}, const TransformRT& collider = {},
                                        const TransformRT& query = {}) const {
        return ComputePointsToColliderPoints(params, cloud, View(u), collider, colliding, self,
                                             Span<const Vec3>(queries), Span<const int>(indices), query, *table,
                                             padding);
    }
};

Ints ToInts(const DynamicArray<int>& a) { return Ints(a.begin(), a.end()); }

// The reach is strict: a distance of exactly 0.5 is not a hit. A query outside the bounds or with
// a NaN coordinate still gets its own list, an empty one, so lists and queries stay aligned.
TEST_F(PointCloudColliderTest, NeighbourSearchEdgeCases) {
    // Collider points at the origin, on x at 0.3 and one far off; search radius 0.25 + 0.25 = 0.5.
    const std::vector<Vec3> points = {{0, 0, 0}, {0.3f, 0, 0}, {5, 5, 5}};
    const Search search(points, 0.25f, 0.25f);
    struct Case {
        const char* name;
        Vec3 query;
        Ints expected;
    } cases[] = {
        {"exactly at the search radius of the origin", {-0.5f, 0, 0}, {}},
        {"just inside it", {-0.49999f, 0, 0}, {0}},
        {"near both", {0.1f, 0, 0}, {}}, // filled below: both, in bin order
        {"far from every point", {2.5f, -3, 2.5f}, {}},
        {"beyond the widened bounds", {-20, 0, 0}, {}},
        {"not a number", {kNaN, 0, 0}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto lists = search.Run({c.query});
        ASSERT_EQ(lists.size(), 1u);
        // At x = 0.1 the distances are 0.1 and 0.2, so both points are hits. Their order depends
        // on how their cells hash, hence the sort before comparing.
        if (std::string(c.name) == "near both") {
            Ints got = ToInts(lists[0]);
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, (Ints{0, 1}));
        } else {
            EXPECT_EQ(ToInts(lists[0]), c.expected);
        }
    }
    // No query point: no list, the loop does not run.
    EXPECT_EQ(search.Run({}).size(), 0u);

    // One bin for everything: all 27 cells land in it, and it is scanned once, newest id first.
    std::vector<Vec3> line;
    for (int i = 0; i < 6; ++i) {
        line.push_back({0.01f * float(i), 0, 0});
    }
    // 6 / 1e6 rounds up to one bin. The farthest point from x = 0.02 is at 0.05, a distance of
    // 0.03, inside the reach of 0.05, so all six ids are expected, each once.
    const Search single(line, 0.05f, 0.0f, 1e6f);
    ASSERT_EQ(single.table->GetTableSize(), 1);
    EXPECT_EQ(ToInts(single.Run({{0.02f, 0, 0}})[0]), (Ints{5, 4, 3, 2, 1, 0}));

    // Flattening keeps list order and overwrites the outputs.
    DynamicArray<DynamicArray<int>> lists;
    lists.Resize(3);
    lists[0].push_back(4);
    lists[0].push_back(1);
    lists[2].push_back(7);
    DynamicArray<int> q;
    DynamicArray<int> c;
    // Nine old entries for three contacts: the output has to shrink to three, not just have its
    // first entries replaced.
    for (int k = 0; k < 9; ++k) {
        q.push_back(-1);
    }
    ComputePointCloudContactIndices(lists, q, c);
    EXPECT_EQ(ToInts(q), (Ints{0, 0, 2}));
    EXPECT_EQ(ToInts(c), (Ints{4, 1, 7}));
}

// The exclusion looks at rest distances while the hit test looks at current ones. Points 0, 1 and
// 2 are now about 0.002, 0.0032 and 0.005 from the query, all within reach, but at rest they lay
// 0, 0.012 and 0.03 away, so only point 2 survives the limit of 0.015.
TEST_F(PointCloudColliderTest, SelfContactLeavesOutPointsNearTheQueryPointsRestPosition) {
    // Radius 0.01, ratio 1.5, padding 0: collider points whose rest position lies within 0.015 of
    // the query point's are never reported, even when they are now within 0.01 of it.
    const std::vector<Vec3> rest = {{0, 0, 0}, {0.012f, 0, 0}, {0.03f, 0, 0}, {0.5f, 0, 0}};
    Search search(rest, 0.01f, 0.0f);
    search.params.enableSelfContact = true;
    search.params.selfContactExclusionRatio = 1.5f;
    // Points 1 and 2 are folded back next to point 0.
    search.u = {0, 0, 0, -0.009f, 0, 0.001f, -0.026f, 0, -0.001f, 0, 0, 0};
    search.Refill();
    // The colliding surface: one-point triangles whose centroids are the query points' rest
    // positions; query point 0 is surface point 1, at the origin.
    CFemSurfaceDiscretization surface;
    FemDiscretization<triangular::Pk2DElement<1, 1>> triangles;
    triangles.femElements.resize(2);
    // Surface point 0 is placed at 0.5 on purpose. If the search ignored the index {1} and used
    // point 0, nothing near the origin would be excluded and the result would hold three ids.
    triangles.femElements[0].quadraturePositions[0] = {0.5f, 0, 0};
    triangles.femElements[1].quadraturePositions[0] = {0, 0, 0};
    surface.value = std::move(triangles);
    const std::vector<Vec3> query = {{0.0f, 0.0f, 0.002f}};
    Ints self = ToInts(search.Run(query, true, &surface, {1})[0]);
    EXPECT_EQ(self, (Ints{2}));
    // Without self contact every point now within reach is reported, and neither the indices
    // nor the colliding discretization is read.
    Ints other = ToInts(search.Run(query, false, static_cast<const CFemSurfaceDiscretization*>(nullptr), {99})[0]);
    std::sort(other.begin(), other.end());
    EXPECT_EQ(other, (Ints{0, 1, 2}));
    // A segment discretization serves the rest positions the same way.
    CFemSegmentDiscretization segments;
    FemDiscretization<segment::Pk1DElement<1, 2>> pairs;
    pairs.femElements.resize(1);
    // With two points a segment, index 1 is point 1 of segment 0, which lies at the origin as
    // surface point 1 did.
    pairs.femElements[0].quadraturePositions[1] = {0, 0, 0};
    pairs.femElements[0].quadraturePositions[0] = {0.5f, 0, 0};
    segments.value = std::move(pairs);
    EXPECT_EQ(ToInts(search.Run(query, true, &segments, {1})[0]), (Ints{2}));
}

// Compares the hashed search with a test of every pair, under two different frames, and then
// requires the same lists in the same order when other threads take part.
TEST_F(PointCloudColliderTest, NeighbourSearchFindsWhatABruteForceSearchFindsOnAnyWorkerCount) {
    std::mt19937 random(3);
    std::uniform_real_distribution<float> coordinate(-1.0f, 1.0f);
    std::vector<Vec3> points(3000);
    for (Vec3& x : points) {
        x = {coordinate(random), coordinate(random), 0.2f * coordinate(random)};
    }
    // The reach is 0.03 + 0.02 = 0.05. The load factor of 2 makes bins share points, so candidates
    // from unrelated cells have to be rejected by distance.
    Search search(points, 0.03f, 0.02f, 2.0f);
    for (float& v : search.u) {
        v = 0.01f * coordinate(random);
    }
    // The displacements were changed after the constructor had filled the table, so it has to be
    // filled again before the first search.
    search.Refill();
    std::vector<Vec3> queries(2000);
    for (Vec3& x : queries) {
        x = {1.1f * coordinate(random), 1.1f * coordinate(random), 0.25f * coordinate(random)};
    }
    // The queries in a rotated and shifted frame of their own.
    const TransformRT collider{Quaternion{0.0f, 0.0f, std::sin(0.2f), std::cos(0.2f)}, {0.3f, -0.1f, 0.2f}};
    const TransformRT query{Quaternion{std::sin(0.3f), 0.0f, 0.0f, std::cos(0.3f)}, {-0.2f, 0.4f, 0.0f}};
    // Computed before any TaskScheduler exists in this test; it is the reference for the runs with
    // workers below.
    const auto serial =
        search.Run(queries, false, static_cast<const CFemSurfaceDiscretization*>(nullptr), {}, collider, query);
    ASSERT_EQ(serial.size(), queries.size());
    const float reach = 0.05f;
    size_t found = 0;
    for (size_t i = 0; i < queries.size(); ++i) {
        // Query points go to the world and from there into the collider's frame, where the table
        // and the collider points live.
        const Vec3 x = collider.Inverse().TransformPoint(query.TransformPoint(queries[i]));
        std::set<int> expected;
        std::set<int> uncertain;
        for (int j = 0; j < int(points.size()); ++j) {
            const Vec3 p = GetColliderPointPosition(search.cloud, View(search.u), j);
            const float d = std::sqrt((x[0] - p[0]) * (x[0] - p[0]) + (x[1] - p[1]) * (x[1] - p[1]) +
                                      (x[2] - p[2]) * (x[2] - p[2]));
            // Close to the reach, rounding may decide either way, because the search and this loop
            // can compute the distance differently. Such pairs are taken out of both sets instead
            // of being counted as errors.
            if (std::fabs(d - reach) < 1e-5f) {
                uncertain.insert(j);
            } else if (d < reach) {
                expected.insert(j);
            }
        }
        std::set<int> got;
        for (const int j : serial[i]) {
            // Neighbouring cells can share a bin; an id that is inserted twice means that a bin
            // was scanned more than once.
            EXPECT_TRUE(got.insert(j).second) << "id " << j << " twice for query " << i;
        }
        for (const int j : uncertain) {
            got.erase(j);
        }
        EXPECT_EQ(got, expected) << i;
        found += expected.size();
    }
    // Guards against an empty comparison: if hardly any pair were within reach, the equality above
    // would say little.
    EXPECT_GT(found, 200u);
    for (const int others : {1, 5}) {
        // The search takes no scheduler argument; having this object alive is what lets other
        // threads join. It goes away at the end of each pass, before the next one is created.
        TaskScheduler scheduler(others);
        ASSERT_EQ(scheduler.GetNumOtherThreads(), others);
        const auto parallel =
            search.Run(queries, false, static_cast<const CFemSurfaceDiscretization*>(nullptr), {}, collider, query);
        ASSERT_EQ(parallel.size(), serial.size());
        for (size_t i = 0; i < serial.size(); ++i) {
            // The lists are compared unsorted, so the order within each list must not depend on
            // the number of threads.
            ASSERT_EQ(ToInts(parallel[i]), ToInts(serial[i])) << others << " " << i;
        }
    }
}

// A created but unfilled table holds no points, which the search reports once. It still returns a
// list for each query, so code that indexes the result by query keeps working.
TEST_F(PointCloudColliderTest, SearchingATableThatWasNeverFilledIsAnAssertion) {
    auto& reports = testing::RecordAssertions();
    const std::vector<Vec3> points = {{0, 0, 0}};
    const CColliderPointCloudDiscretization cloud = NodalCloud(points);
    const experimental::PointCloudColliderParams params = ValidParams();
    const SpatialHashTable table = CreateSpatialHashTable(params, cloud, 0.0f);
    const std::vector<float> u(3, 0.0f);
    const std::vector<Vec3> queries = {{0, 0, 0}};
    const auto lists = ComputePointsToColliderPoints(params, cloud, View(u), {},
                                                     static_cast<const CFemSurfaceDiscretization*>(nullptr), false,
                                                     Span<const Vec3>(queries), {}, {}, table, 0.0f);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "Spatial hash table is empty.");
    EXPECT_EQ(reports[0].expression, "_numPoints > 0");
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_TRUE(lists[0].empty());
}

// ---- contact fields

struct Fields {
    DynamicArray<Vec3> offsets;
    SdfInfo info;
    // -7 is a marker no DOF count can equal, so a test can tell "not written" from "written". The
    // other outputs also keep their contents between calls unless Compute overwrites them.
    int dofs = -7;
    DynamicArray<float> weights;
    DynamicArray<NdArray<Simd<float, 4>, 3>> rotations;
    DynamicArray<ColliderJacDofs> jacobians;

    // Contact i pairs points[query[i]], given in frame `b`, with collider point collider[i], given
    // in frame `a`.
    void Compute(const CColliderPointCloudDiscretization& cloud, const std::vector<float>& u, const TransformRT& a,
                 const std::vector<Vec3>& points, const TransformRT& b, const Ints& query, const Ints& collider,
                 float radius) {
        ComputePointCloudContactDetectionFields(cloud, View(u), a, Span<const Vec3>(points), b,
                                                Span<const int>(query), Span<const int>(collider), radius, offsets,
                                                &info, &dofs, &weights, &rotations, &jacobians);
    }
};

// Jacobian columns are stored as one block of three for each node, so column c is in block c / 3
// at place c % 3. The fourth SIMD lane is dropped.
Vec3 Column(const ColliderJacDofs& record, int c) {
    const Simd<float, 4>& v = record.blocks[c / 3][c % 3];
    return {v[0], v[1], v[2]};
}

// Goes from the calls that write little or nothing to the frames and signs of the contact
// geometry, and ends with the DOF numbering for each kind of element.
TEST_F(PointCloudColliderTest, ContactFieldEdgeCases) {
    const TransformRT a{Quaternion{0.0f, std::sin(0.4f), 0.0f, std::cos(0.4f)}, {1.0f, 2.0f, -1.0f}};
    const std::vector<Vec3> nodes = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
    // Each of the first three nodes moves along its own axis: node 0 by 0.1 in x, node 1 by 0.2 in
    // y, node 2 by 0.3 in z. Mixing up nodes or components therefore changes the result.
    const std::vector<float> u = {0.1f, 0, 0, 0, 0.2f, 0, 0, 0, 0.3f, 0, 0, 0};
    const std::vector<Vec3> points = {{0.5f, 0.5f, 0.5f}, {2, 0, 1}};
    {
        SCOPED_TRACE("no contact: nothing is written, not even the DOF count");
        Fields f;
        f.offsets.push_back({9, 9, 9});
        f.Compute(NodalCloud(nodes), u, a, points, a, {}, {}, 0.1f);
        EXPECT_EQ(f.dofs, -7);
        EXPECT_EQ(f.offsets.size(), 1u);
        EXPECT_TRUE(f.rotations.empty() && f.weights.empty() && f.jacobians.empty());
    }
    {
        SCOPED_TRACE("no elements: only the DOF count");
        Fields f;
        f.offsets.push_back({9, 9, 9});
        f.rotations.Resize(3);
        f.Compute(NodalCloud({}), u, a, points, a, {0}, {0}, 0.1f);
        // A nodal point depends on the three position DOFs of its node. This count is known
        // without elements, so it is set while the old offsets and rotations stay.
        EXPECT_EQ(f.dofs, 3);
        EXPECT_EQ(f.offsets.size(), 1u);
        EXPECT_EQ(f.offsets[0][0], 9.0f);
        EXPECT_EQ(f.rotations.size(), 3u);
        EXPECT_TRUE(f.info.distances.empty());
    }
    {
        SCOPED_TRACE("one rotation entry, offsets in the collider frame, radius 0 distances are lengths");
        Fields f;
        // Starts with three entries so that the resize to a single one is visible: all contacts
        // share the collider's rotation.
        f.rotations.Resize(3);
        const TransformRT b{Quaternion{std::sin(0.1f), 0.0f, 0.0f, std::cos(0.1f)}, {0.0f, 0.5f, 0.0f}};
        f.Compute(NodalCloud(nodes), u, a, points, b, {1, 0, 1}, {3, 2, 0}, 0.0f);
        ASSERT_EQ(f.rotations.size(), 1u);
        for (int k = 0; k < 3; ++k) {
            Vec3 axis{0, 0, 0};
            axis[k] = 1.0f;
            // Entry k of the rotation is the image of axis k, that is, column k of the matrix; the
            // fourth lane must be 0.
            const Vec3 expected = a.rotation.Rotate(axis);
            for (int c = 0; c < 3; ++c) {
                EXPECT_EQ(f.rotations[0][k][c], expected[c]);
            }
            EXPECT_EQ(f.rotations[0][k][3], 0.0f);
        }
        const Ints query = {1, 0, 1};
        const Ints collider = {3, 2, 0};
        ASSERT_EQ(f.offsets.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            const Vec3 p = a.Inverse().TransformPoint(b.TransformPoint(points[size_t(query[i])]));
            const Vec3 x = GetColliderPointPosition(NodalCloud(nodes), View(u), collider[i]);
            float length = 0.0f;
            for (int c = 0; c < 3; ++c) {
                EXPECT_NEAR(f.offsets[i][c], p[c] - x[c], 1e-5f);
                length += f.offsets[i][c] * f.offsets[i][c];
            }
            EXPECT_FLOAT_EQ(f.info.distances[i], std::sqrt(length));
            // The gradient is the unit vector along the offset. Multiplying by the length instead
            // of dividing by it here avoids a second rounding in the expected value.
            EXPECT_FLOAT_EQ(f.info.gradients[i][0] * std::sqrt(length), f.offsets[i][0]);
            EXPECT_EQ(f.weights[i], 0.5f + float(collider[i]));
        }
    }
    {
        SCOPED_TRACE("the same frame on both sides: the offset is p - x");
        Fields f;
        f.Compute(NodalCloud(nodes), u, a, points, a, {0}, {1}, 0.1f);
        // Node 1 now lies at (1, 0.2, 0) and the query at (0.5, 0.5, 0.5). With equal frames on
        // both sides the rotation cancels, which gives (-0.5, 0.3, 0.5).
        EXPECT_NEAR(f.offsets[0][0], 0.5f - 1.0f, 1e-6f);
        EXPECT_NEAR(f.offsets[0][1], 0.5f - 0.2f, 1e-6f);
        EXPECT_NEAR(f.offsets[0][2], 0.5f, 1e-6f);
    }
    {
        SCOPED_TRACE("a query point on its collider point: offset 0, distance -r, gradient 0");
        Fields f;
        // Query and collider point coincide at (1, 1, 0), so the direction is undefined. The
        // gradient must be zero, not the NaN of 0 / 0, and the distance is 0 - 0.25.
        f.Compute(NodalCloud(nodes), std::vector<float>(12, 0.0f), {}, {{1, 1, 0}}, {}, {0}, {3}, 0.25f);
        EXPECT_EQ(f.offsets[0], (Vec3{0, 0, 0}));
        EXPECT_EQ(f.info.distances[0], -0.25f);
        EXPECT_EQ(f.info.gradients[0], (Vec3{0, 0, 0}));
    }
    const auto mesh = GridMesh(2, 2, 1.0f); // triangles (0, 1, 2) and (1, 3, 2)
    {
        SCOPED_TRACE("one-point triangles: point = triangle, thirds of each node");
        Fields f;
        const CColliderPointCloudDiscretization cloud = TriangleCloud<1>(*mesh);
        f.jacobians.Resize(1);
        for (int c = 0; c < ColliderJacDofs::kMaxDofs; ++c) {
            // Marks every column beforehand, so that the loop below can tell the columns that were
            // written from those that were not.
            f.jacobians[0].dofs[c] = -5;
        }
        f.Compute(cloud, u, {}, points, {}, {0}, {1}, 0.1f);
        EXPECT_EQ(f.dofs, 9);
        EXPECT_FLOAT_EQ(f.weights[0], 0.5f);
        const Ints expectedNodes = {1, 3, 2};
        for (int c = 0; c < 9; ++c) {
            // Triangle 1 has the nodes 1, 3 and 2 in that order, so the DOFs read 3, 4, 5, 9, 10,
            // 11, 6, 7, 8. They follow the element's node order and are not sorted.
            EXPECT_EQ(f.jacobians[0].dofs[c], expectedNodes[size_t(c / 3)] * 3 + c % 3);
            EXPECT_FLOAT_EQ(Column(f.jacobians[0], c)[c % 3], 1.0f / 3.0f);
        }
        // The columns past the point's nodes are left as they were.
        for (int c = 9; c < ColliderJacDofs::kMaxDofs; ++c) {
            EXPECT_EQ(f.jacobians[0].dofs[c], -5);
        }
    }
    {
        // The points follow the order of the discretization's own three-point rule, whose point 1
        // is (xi, eta) = (2/3, 1/6).
        SCOPED_TRACE("three-point triangles: point 4 is point 1 of triangle 1, shape values (1/6, 2/3, 1/6)");
        Fields f;
        f.Compute(TriangleCloud<3>(*mesh), u, {}, points, {}, {0}, {4}, 0.1f);
        const float expected[3] = {1.0f / 6.0f, 2.0f / 3.0f, 1.0f / 6.0f};
        for (int node = 0; node < 3; ++node) {
            // The first shape value is 1 - 2/3 - 1/6 = 1/6. The frame is the identity, so the x
            // component of each node's x column is the shape value itself.
            EXPECT_NEAR(Column(f.jacobians[0], 3 * node)[0], expected[node], 1e-6f);
        }
        EXPECT_EQ(f.jacobians[0].dofs[6], 2 * 3);
    }
    {
        SCOPED_TRACE("segments: the last of a closed loop ends at node 0, of an open one at the next node");
        const std::vector<Vec3> polyline = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
        for (const int wrap : {0, 4}) {
            CColliderPointCloudDiscretization rod;
            rod.numDofsPerNode = 4;
            rod.discretization = SegmentDiscretizationVariant(Segments<1>(polyline, wrap));
            // An open polyline of four nodes has segments 0 to 2 and a closed one 0 to 3. There is
            // one point a segment, so the segment index is also the collider point id.
            const int last = wrap == 0 ? 2 : 3;
            Fields f;
            f.Compute(rod, std::vector<float>(16, 0.0f), {}, points, {}, {0}, {last}, 0.1f);
            EXPECT_EQ(f.dofs, 6);
            // DOF indices step by 4 a node but use only the first three. The open case gives 8 for
            // node 2 and 12 for node 3; the closed one gives 12 for node 3 and 0 for node 0.
            EXPECT_EQ(f.jacobians[0].dofs[0], last * 4);
            EXPECT_EQ(f.jacobians[0].dofs[3], (wrap == 0 ? last + 1 : 0) * 4);
            EXPECT_EQ(f.jacobians[0].dofs[5], (wrap == 0 ? last + 1 : 0) * 4 + 2);
        }
    }
}

// Each column is the derivative of the collider point's world position in its DOF.
TEST_F(PointCloudColliderTest, JacobianColumnsAreTheDerivativesOfTheColliderPointsWorldPosition) {
    const TransformRT a{Quaternion{0.2f, -0.3f, 0.1f, 0.927362f}.Normalized(), {0.5f, -1.0f, 2.0f}};
    const auto mesh = GridMesh(3, 3, 0.4f);
    const std::vector<Vec3> polyline = {{0, 0, 0}, {1, 0.5f, 0}, {1.5f, 2, 1}};
    std::vector<CColliderPointCloudDiscretization> clouds;
    clouds.push_back(NodalCloud(mesh->GetCoordinates()));
    clouds.push_back(TriangleCloud<7>(*mesh));
    clouds.push_back(TriangleCloud<12>(*mesh));
    CColliderPointCloudDiscretization rod;
    rod.numDofsPerNode = 4;
    rod.discretization = SegmentDiscretizationVariant(Segments<3>(polyline, 3));
    clouds.push_back(std::move(rod));
    std::mt19937 random(11);
    std::uniform_real_distribution<float> small(-0.1f, 0.1f);
    for (const CColliderPointCloudDiscretization& cloud : clouds) {
        SCOPED_TRACE(cloud.discretization.index());
        // 36 floats cover the largest need here, nine nodes with three DOFs or three nodes with
        // four; the clouds simply leave the rest unread.
        std::vector<float> u(9 * 4);
        for (float& v : u) {
            v = small(random);
        }
        const int n = GetNumColliderPoints(cloud);
        // Every contact uses query point 0, because the columns describe the collider point alone.
        Ints query(static_cast<size_t>(n), 0);
        Ints collider(static_cast<size_t>(n));
        for (int j = 0; j < n; ++j) {
            collider[size_t(j)] = j;
        }
        Fields f;
        f.Compute(cloud, u, a, {{0, 0, 0}}, {}, query, collider, 0.1f);
        for (int j = 0; j < n; ++j) {
            for (int c = 0; c < f.dofs; ++c) {
                const int dof = f.jacobians[size_t(j)].dofs[c];
                // The position is linear in the displacements, so the central difference has no
                // truncation error and the step can be large. A tiny step would only magnify float
                // rounding: at 1e-2 it stays well below the tolerance of 1e-4.
                constexpr float h = 1e-2f;
                std::vector<float> plus = u;
                std::vector<float> minus = u;
                plus[size_t(dof)] += h;
                minus[size_t(dof)] -= h;
                // The difference is taken on the world position, so the collider's rotation has to
                // be part of the Jacobian; its translation cancels.
                const Vec3 xp = a.TransformPoint(GetColliderPointPosition(cloud, View(plus), j));
                const Vec3 xm = a.TransformPoint(GetColliderPointPosition(cloud, View(minus), j));
                const Vec3 column = Column(f.jacobians[size_t(j)], c);
                for (int k = 0; k < 3; ++k) {
                    EXPECT_NEAR(column[k], (xp[k] - xm[k]) / (2.0f * h), 1e-4f) << j << " " << c;
                }
            }
        }
    }
}

// The contact count is chosen so that the work really is split: contacts 256 to 299 are left to
// the calling thread. Results must then match the serial ones bit for bit.
TEST_F(PointCloudColliderTest, ContactFieldsAreTheSameOnAnyWorkerCount) {
    // 300 contacts beside three other workers: one task of [0, 256), the caller the rest.
    EXPECT_EQ(PlanParallelFor(300, 3, kPointCloudGrain, INT_MAX).chunkSize, 256);
    EXPECT_EQ(PlanParallelFor(300, 3, kPointCloudGrain, INT_MAX).numTasks, 1);
    const auto mesh = GridMesh(11, 11, 0.1f);
    const CColliderPointCloudDiscretization cloud = TriangleCloud<3>(*mesh);
    ASSERT_EQ(GetNumColliderPoints(cloud), 600);
    std::vector<float> u(121 * 3);
    std::mt19937 random(5);
    std::uniform_real_distribution<float> small(-0.05f, 0.05f);
    for (float& v : u) {
        v = small(random);
    }
    std::vector<Vec3> points(300);
    Ints query(300);
    Ints collider(300);
    for (int i = 0; i < 300; ++i) {
        points[size_t(i)] = {small(random), small(random), 0.1f};
        // Query indices run backwards and collider indices in steps of two, so contact, query and
        // collider indices rarely agree and using one in place of another changes the result.
        query[size_t(i)] = 299 - i;
        collider[size_t(i)] = 2 * i;
    }
    Fields serial;
    // Runs without a TaskScheduler; the one created next affects the second call alone.
    serial.Compute(cloud, u, {}, points, {}, query, collider, 0.02f);
    TaskScheduler scheduler(3);
    ASSERT_EQ(scheduler.GetNumOtherThreads(), 3);
    Fields parallel;
    parallel.Compute(cloud, u, {}, points, {}, query, collider, 0.02f);
    ASSERT_EQ(parallel.offsets.size(), 300u);
    for (size_t i = 0; i < 300; ++i) {
        EXPECT_EQ(parallel.offsets[i], serial.offsets[i]);
        EXPECT_EQ(parallel.info.distances[i], serial.info.distances[i]);
        for (int c = 0; c < 9; ++c) {
            EXPECT_EQ(parallel.jacobians[i].dofs[c], serial.jacobians[i].dofs[c]);
        }
    }
}

// ---- nodal weights

std::vector<float> WeightsOf(const SegmentDiscretizationVariant& segments) {
    // Visits whichever quadrature rule the variant holds and copies the weights into a
    // std::vector, so one test can loop over the rules.
    return std::visit(
        [](const auto& fem) {
            const DynamicArray<float> w =
                ComputeNodalWeights(Span<const typename std::decay_t<decltype(fem)>::ElementType>(
                    fem.femElements.data(), fem.femElements.size()));
            return std::vector<float>(w.begin(), w.end());
        },
        segments);
}

// The integral of a linear shape function over a segment is half its length, and all three rules
// integrate it exactly, so the expected weights do not depend on the type.
TEST(NodalWeights, EachRodNodeGetsHalfOfTheSegmentsItTouches) {
    // Segments of length 1, 2 and 3; closed, a fourth of length sqrt(1 + 4 + 9).
    const std::vector<Vec3> nodes = {{0, 0, 0}, {1, 0, 0}, {1, 2, 0}, {1, 2, 3}};
    const float closing = std::sqrt(14.0f);
    for (const SegmentElementType type :
         {SegmentElementType::P1Q1, SegmentElementType::P1Q2, SegmentElementType::P1Q3}) {
        SCOPED_TRACE(static_cast<int>(type));
        const std::vector<float> open = WeightsOf(MakeSegmentDiscretization(type, nodes, false).value);
        const std::vector<float> expectedOpen = {0.5f, 1.5f, 2.5f, 1.5f};
        const std::vector<float> closed = WeightsOf(MakeSegmentDiscretization(type, nodes, true).value);
        // Closing adds half of the fourth segment to the first and last node only; the two inner
        // nodes keep 1.5 and 2.5.
        const std::vector<float> expectedClosed = {0.5f * (1.0f + closing), 1.5f, 2.5f, 0.5f * (3.0f + closing)};
        ASSERT_EQ(open.size(), 4u);
        ASSERT_EQ(closed.size(), 4u);
        for (size_t n = 0; n < 4; ++n) {
            EXPECT_NEAR(open[n], expectedOpen[n], 1e-6f * expectedOpen[n]) << "open, node " << n;
            EXPECT_NEAR(closed[n], expectedClosed[n], 1e-6f * expectedClosed[n]) << "closed, node " << n;
        }
        // The weights must share out the whole length, no more and no less: 1 + 2 + 3 = 6, plus
        // the closing segment if there is one.
        EXPECT_NEAR(std::accumulate(open.begin(), open.end(), 0.0), 6.0, 6e-6);
        EXPECT_NEAR(std::accumulate(closed.begin(), closed.end(), 0.0), 6.0 + closing, 1e-6 * (6.0 + closing));
    }
}

TEST(NodalWeights, EachTriangleGivesAThirdOfItsAreaToEachVertex) {
    // Two triangles sharing the edge (1, 2): areas 1 and 3.
    const std::vector<Vec3> vertices = {{0, 0, 0}, {2, 0, 0}, {0, 1, 0}, {2, 3, 0}};
    const std::vector<int> triangles = {0, 1, 2, 1, 3, 2};
    std::vector<triangular::Pk2DElement<1, 1>> elements;
    for (int t = 0; t < 2; ++t) {
        elements.emplace_back(t, vertices, triangles);
    }
    // Passes only the first triangle although both were built over four vertices. The result still
    // has four entries, and vertex 3, which this triangle does not touch, gets exactly 0.
    const DynamicArray<float> one = ComputeNodalWeights(Span<const triangular::Pk2DElement<1, 1>>(elements.data(), 1));
    ASSERT_EQ(one.size(), 4u);
    for (int v = 0; v < 3; ++v) {
        EXPECT_NEAR(one[v], 1.0f / 3.0f, 1e-6f);
    }
    EXPECT_EQ(one[3], 0.0f);
    const DynamicArray<float> both = ComputeNodalWeights(Span<const triangular::Pk2DElement<1, 1>>(elements));
    // Vertices 1 and 2 lie on the shared edge and get 1/3 + 3/3 = 4/3. Vertex 0 gets just 1/3 and
    // vertex 3 just 1, together the full area of 4.
    const float expected[4] = {1.0f / 3.0f, 4.0f / 3.0f, 4.0f / 3.0f, 1.0f};
    for (int v = 0; v < 4; ++v) {
        EXPECT_NEAR(both[v], expected[v], 1e-6f) << v;
    }
}

using NodalWeightsContract = testing::LogCaptureTest;

// An empty span breaks the function's precondition: it is reported once for each call, for
// segments and triangles alike, and the result is an empty array.
TEST_F(NodalWeightsContract, NoElementsIsReportedAndGivesNoWeights) {
    auto& reports = testing::RecordAssertions();
    EXPECT_TRUE(ComputeNodalWeights(Span<const segment::Pk1DElement<1, 2>>()).empty());
    EXPECT_TRUE(ComputeNodalWeights(Span<const triangular::Pk2DElement<1, 1>>()).empty());
    ASSERT_EQ(reports.size(), 2u);
    for (const auto& report : reports) {
        EXPECT_EQ(report.expression, "numElements > 0");
        EXPECT_EQ(report.message, "Attempting to compute nodal weights with no elements");
    }
}

} // namespace
} // namespace tarvo
