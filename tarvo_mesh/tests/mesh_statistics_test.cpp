/*
 * Checks the statistics record in two parts: figures worked out from the mesh alone, compared with
 * values derived by hand, and the distance to a reference mesh, which takes a helper process. The
 * start count tells the two apart, with none for the local figures and one for each distance. A
 * failed call must hand back a record of zeros, while a successful call without a reference
 * carries -1 as its distance, so the record itself also shows which of the two happened.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "helper_fixture.h"
#include "tarvo_mesh/mesh_statistics.h"
#include "test_meshes.h"

namespace tarvo::mesh {
namespace {

using testing::Icosphere;
using testing::TestMesh;

// Degrees as the statistics give them: 180 over the single-precision pi.
constexpr double kDegree = 57.29577791868205 * M_PI / 180.0;

// Compares exactly, because after a failure no computed figure may remain. The distance has to be
// 0 here too and not the -1 of a successful call without a reference.
void ExpectZeroRecord(const MeshStatistics& stats) {
    EXPECT_EQ(stats.vertexCount, 0);
    EXPECT_EQ(stats.triangleCount, 0);
    for (const ValueSummary* summary : {&stats.edgeLength, &stats.angleDegrees}) {
        EXPECT_EQ(summary->mean, 0.0);
        EXPECT_EQ(summary->standardDeviation, 0.0);
        EXPECT_EQ(summary->minimum, 0.0);
        EXPECT_EQ(summary->maximum, 0.0);
    }
    EXPECT_EQ(stats.hausdorffDistance, 0.0);
    EXPECT_FALSE(stats.isWatertight);
}

class MeshStatisticsTest : public testing::HelperFixture {};

TEST_F(MeshStatisticsTest, LocalFiguresOfSmallMeshes) {
    const std::vector<float> tetrahedron = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    struct Case {
        const char* name;
        TestMesh mesh;
        int32_t vertices;
        int32_t triangles;
        ValueSummary edges;
        ValueSummary angles; // mean and extremes; the deviation is checked where given (>= 0)
        bool watertight;
    };
    const double s2 = std::sqrt(2.0);
    // The right triangle (0,0,0), (1,0,0), (0,1,0): edges 1, 1, sqrt 2; angles 90, 45, 45.
    const double rightEdgeMean = (2.0 + s2) / 3.0;
    // The sum is divided by the number of edges, 3, and not by one less. With a mean of about
    // 1.138 the deviation comes to about 0.195.
    const double rightEdgeDeviation =
        std::sqrt((2.0 * (1.0 - rightEdgeMean) * (1.0 - rightEdgeMean) + (s2 - rightEdgeMean) * (s2 - rightEdgeMean)) /
                  3.0);
    // The angles 90, 45 and 45 lie 30, 15 and 15 from their mean of 60, so the deviation is
    // sqrt(1350 / 3), about 21.2 degrees.
    const double rightAngleDeviation = std::sqrt((30.0 * 30.0 + 2.0 * 15.0 * 15.0) / 3.0) * kDegree;
    // An edge counts once however many triangles use it: two triangles on one edge have five
    // edges, three of length 1 and two of sqrt 2, hence the division by 5 and not 6. Two
    // connectivity entries are too few for a triangle and yet no error; they give zero triangles
    // and empty summaries. A deviation of -1 marks a value the row leaves unchecked.
    const Case cases[] = {
        {"one triangle", {3, {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}}, 3, 1,
         {rightEdgeMean, rightEdgeDeviation, 1.0, s2}, {60.0 * kDegree, rightAngleDeviation, 45.0 * kDegree, 90.0 * kDegree},
         false},
        // Four triangles over four vertices, six edges each used twice.
        {"closed tetrahedron", {3, tetrahedron, {0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3}}, 4, 4,
         {(3.0 + 3.0 * s2) / 6.0, -1, 1.0, s2}, {60.0 * kDegree, -1, 45.0 * kDegree, 90.0 * kDegree}, true},
        // The tetrahedron with every triangle twice: edges used four times is not closed.
        {"duplicated triangles", {3, tetrahedron, {0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3, 0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3}},
         4, 8, {(3.0 + 3.0 * s2) / 6.0, -1, 1.0, s2}, {60.0 * kDegree, -1, 45.0 * kDegree, 90.0 * kDegree}, false},
        // Two triangles on one edge leave the other edges used once.
        {"two triangles on one edge", {3, tetrahedron, {0, 1, 2, 1, 0, 3}}, 4, 2, {(3.0 + 2.0 * s2) / 5.0, -1, 1.0, s2},
         {60.0 * kDegree, rightAngleDeviation, 45.0 * kDegree, 90.0 * kDegree}, false},
        {"two connectivity entries", {3, {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1}}, 3, 0, {}, {}, false},
        // Corners a, a, c: an edge of length 0 and three angles of atan2(0, 0) = 0.
        {"repeated vertex", {3, {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 0, 2}}, 3, 1, {0.5, 0.5, 0.0, 1.0}, {0, 0, 0, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tarvo::Error error;
        const MeshStatistics stats = ComputeMeshStatistics(c.mesh.View(), nullptr, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        EXPECT_EQ(stats.vertexCount, c.vertices);
        EXPECT_EQ(stats.triangleCount, c.triangles);
        EXPECT_NEAR(stats.edgeLength.mean, c.edges.mean, 1e-12);
        if (c.edges.standardDeviation >= 0) {
            EXPECT_NEAR(stats.edgeLength.standardDeviation, c.edges.standardDeviation, 1e-12);
        }
        EXPECT_NEAR(stats.edgeLength.minimum, c.edges.minimum, 1e-12);
        EXPECT_NEAR(stats.edgeLength.maximum, c.edges.maximum, 1e-12);
        EXPECT_NEAR(stats.angleDegrees.mean, c.angles.mean, 1e-9);
        if (c.angles.standardDeviation >= 0) {
            EXPECT_NEAR(stats.angleDegrees.standardDeviation, c.angles.standardDeviation, 1e-9);
        }
        EXPECT_NEAR(stats.angleDegrees.minimum, c.angles.minimum, 1e-9);
        EXPECT_NEAR(stats.angleDegrees.maximum, c.angles.maximum, 1e-9);
        EXPECT_EQ(stats.isWatertight, c.watertight);
        // No reference was given, so the distance has to be -1, which no real distance can be.
        EXPECT_EQ(stats.hausdorffDistance, -1.0);
    }
    // A triangle's angles add up to 180 of the studio's degrees, a little below the exact ones.
    tarvo::Error error;
    const TestMesh triangle{3, {0, 0, 0, 2, 0, 0, 0.3f, 1.7f, 0}, {0, 1, 2}};
    const MeshStatistics stats = ComputeMeshStatistics(triangle.View(), nullptr, error);
    EXPECT_NEAR(3.0 * stats.angleDegrees.mean, 180.0 * kDegree, 1e-9);
    // Dividing by the single-precision pi, which is slightly too large, takes about 5e-6 off the
    // 180 degrees. The margin of 1e-6 is therefore enough to tell this from a sum made with the
    // exact pi.
    EXPECT_LT(3.0 * stats.angleDegrees.mean, 180.0 - 1e-6);
    EXPECT_EQ(Starts(), 0);
}

TEST_F(MeshStatisticsTest, FailuresGiveTheZeroRecordAndTheFirstMessage) {
    const TestMesh triangle{3, {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}};
    struct Case {
        const char* name;
        TestMesh mesh;
        // Null when the row has no reference. Otherwise it points at one of the meshes declared
        // just below, which outlive the table.
        const TestMesh* reference;
        const char* message;
        int starts;
    };
    const TestMesh noFaces{3, {0, 0, 0}, {}};
    const TestMesh quads{4, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 1, 2, 3}};
    // Some rows have two defects and so fix the order of the checks: the element kind is reported
    // before missing vertices, and missing vertices before indices that cannot be valid. No row
    // may start a helper, even those with a reference.
    const Case cases[] = {
        {"not triangles and no vertices", {4, {}, {0, 1, 2, 3}}, nullptr,
         "Input mesh must be a triangle mesh (nodesPerElement == 3).", 0},
        {"no vertices", {3, {}, {0, 1, 2}}, nullptr, "Input mesh has no vertices.", 0},
        {"no faces", {3, {0, 0, 0}, {}}, nullptr, "Input mesh has no faces.", 0},
        // The fourth entry forms no triangle but is held to the range too.
        {"leftover index past the vertices", {3, {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2, 3}}, nullptr,
         "Connectivity index out of bounds.", 0},
        {"negative index", {3, {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, -1, 2}}, nullptr, "Connectivity index out of bounds.", 0},
        {"reference without faces", triangle, &noFaces, "Reference mesh has no faces.", 0},
        {"reference of quads", triangle, &quads, "Reference mesh must be a triangle mesh (nodesPerElement == 3).", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = Starts();
        tarvo::Error error;
        // Kept in a variable because its address is passed on. For rows without a reference the
        // empty view is not used and null is passed.
        const tarvo::MeshDataView reference = c.reference != nullptr ? c.reference->View() : tarvo::MeshDataView();
        ExpectZeroRecord(ComputeMeshStatistics(c.mesh.View(), c.reference != nullptr ? &reference : nullptr, error));
        EXPECT_STREQ(error.GetMessage(), c.message);
        EXPECT_EQ(Starts() - before, c.starts);
    }

    // A helper that answers anything but one distance discards the local figures as well.
    setenv("ORDWIN_MESH_CLI_FAULT", "mesh-extra-byte", 1);
    // A valid mesh, so its local figures would not be zero. The zeros expected below show that
    // they are dropped when the distance fails.
    const TestMesh sphere = Icosphere(1, 1.0f);
    const tarvo::MeshDataView reference = sphere.View();
    tarvo::Error error;
    ExpectZeroRecord(ComputeMeshStatistics(sphere.View(), &reference, error));
    EXPECT_STREQ(error.GetMessage(), "Malformed ApproximateHausdorffDistance response from ordwin_mesh_cli.");
}

TEST_F(MeshStatisticsTest, HausdorffDistanceOfTheHelper) {
    const TestMesh sphere = Icosphere(4, 1.0f);
    TestMesh larger = sphere;
    for (float& x : larger.coordinates) {
        // The sphere is centred on the origin, so scaling moves each vertex straight outwards from
        // radius 1 to 1.1, which leaves the gap of about 0.1 expected below.
        x *= 1.1f;
    }
    const tarvo::MeshDataView self = sphere.View();
    const tarvo::MeshDataView scaled = larger.View();
    tarvo::Error error;
    const MeshStatistics same = ComputeMeshStatistics(sphere.View(), &self, error);
    // Shares the error with the call before it. If that one failed, this one would do nothing and
    // keep its message, so a single assertion covers both.
    const MeshStatistics apart = ComputeMeshStatistics(sphere.View(), &scaled, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_LT(same.hausdorffDistance, 1e-9);
    // The lower limit rules out the -1 of a call without a reference, which the upper limit alone
    // would let through.
    EXPECT_GE(same.hausdorffDistance, 0.0);
    EXPECT_NEAR(apart.hausdorffDistance, 0.1, 0.005);
    // The local figures are those of the mesh alone.
    EXPECT_EQ(apart.vertexCount, 2562);
    EXPECT_TRUE(apart.isWatertight);
    // Two calls with a reference, one helper each; the local figures add no start of their own.
    EXPECT_EQ(Starts(), 2);
}

} // namespace
} // namespace tarvo::mesh
