/*
 * Checks the STEP operations by writing small solids of known dimensions, running an operation on
 * the file and comparing the returned mesh with the exact geometry. Each mesh is copied into a
 * TestMesh, whose view feeds the watertightness check and whose vertices give the bounds. Files
 * and parameters are in millimetres while meshes come back in metres, so expected values are
 * scaled by 0.001. Where an operation should succeed, its error is asserted before the mesh is
 * inspected, as the later checks mean little on a failed result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "helper_fixture.h"
#include "step_files.h"
#include "tarvo_mesh/mesh_operations.h"
#include "tarvo_mesh/mesh_statistics.h"
#include "test_meshes.h"

namespace tarvo::mesh {
namespace {

using testing::TestMesh;

// A failed statistics call is recorded as a test failure but does not stop the test; the flag is
// still returned.
bool IsWatertight(const TestMesh& mesh) {
    tarvo::Error error;
    const bool closed = ComputeMeshStatistics(mesh.View(), nullptr, error).isWatertight;
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return closed;
}

// Starts inside out, so the first vertex sets both ends of each axis. A mesh without vertices
// leaves the infinities in place, and extents checked from it fail.
struct Box3 {
    double low[3] = {INFINITY, INFINITY, INFINITY};
    double high[3] = {-INFINITY, -INFINITY, -INFINITY};
};

Box3 BoundsOf(const TestMesh& mesh) {
    Box3 box;
    for (size_t i = 0; i < mesh.VertexCount(); ++i) {
        const auto p = mesh.Vertex(i);
        for (int k = 0; k < 3; ++k) {
            box.low[k] = std::min(box.low[k], p[k]);
            box.high[k] = std::max(box.high[k], p[k]);
        }
    }
    return box;
}

// The STEP files are written in millimetres; the operations answer in metres.
constexpr double kMetresPerMillimetre = 0.001;

class StepOperationsTest : public testing::HelperFixture {};

TEST_F(StepOperationsTest, TessellatingABoxGivesAClosedMeshOfItsSize) {
    const std::string path = PathIn("box.step");
    ASSERT_TRUE(testing::WriteStepBox(path, 10.0, 20.0, 30.0));
    tarvo::Error error;
    const TestMesh box = testing::Copy(TessellateStep(path, {}, error));
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_TRUE(IsWatertight(box));
    const Box3 bounds = BoundsOf(box);
    const double sides[3] = {0.01, 0.02, 0.03};
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(bounds.low[k], 0.0, 1e-6 * sides[k]);
        EXPECT_NEAR(bounds.high[k] - bounds.low[k], sides[k], 1e-6 * sides[k]);
    }
}

TEST_F(StepOperationsTest, TessellatingACylinderKeepsVerticesOnItAndChordsWithinTheDeflection) {
    const std::string path = PathIn("cylinder.step");
    ASSERT_TRUE(testing::WriteStepCylinder(path, 5.0, 10.0));
    const double radius = 5.0 * kMetresPerMillimetre;
    const double height = 10.0 * kMetresPerMillimetre;
    StepTessellationParams params;
    params.linearDeflection = 0.1;
    const double deflection = params.linearDeflection * kMetresPerMillimetre;
    tarvo::Error error;
    const TestMesh cylinder = testing::Copy(TessellateStep(path, params, error));
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_TRUE(IsWatertight(cylinder));
    // Floats carry the coordinates back.
    const double tolerance = 1e-8;
    auto onCap = [&](const std::array<double, 3>& p) {
        return std::fabs(p[2]) < tolerance || std::fabs(p[2] - height) < tolerance;
    };
    auto radial = [](const std::array<double, 3>& p) { return std::hypot(p[0], p[1]); };
    for (size_t i = 0; i < cylinder.VertexCount(); ++i) {
        const auto p = cylinder.Vertex(i);
        // A vertex is either on the side surface or anywhere in a cap's disc, since a triangulated
        // cap may have interior points. The 1e-8 m slack is about ten float steps at 0.01 m.
        ASSERT_TRUE(std::fabs(radial(p) - radius) < tolerance || (onCap(p) && radial(p) < radius + tolerance)) << i;
    }
    // Chords between rim or side vertices that do not lie in a cap's plane cut through the side.
    size_t sideChords = 0;
    for (size_t t = 0; t < cylinder.connectivity.size(); t += 3) {
        for (int k = 0; k < 3; ++k) {
            const auto a = cylinder.Vertex(static_cast<size_t>(cylinder.connectivity[t + k]));
            const auto b = cylinder.Vertex(static_cast<size_t>(cylinder.connectivity[t + (k + 1) % 3]));
            // The heights are compared as well because an edge running straight up the side, from
            // z = 0 to z = 0.01, also has both ends on a cap and must still be counted.
            const bool inCapPlane = onCap(a) && onCap(b) && std::fabs(a[2] - b[2]) < tolerance;
            if (inCapPlane) {
                continue;
            }
            const std::array<double, 3> middle = {(a[0] + b[0]) / 2, (a[1] + b[1]) / 2, (a[2] + b[2]) / 2};
            ++sideChords;
            // The chord's midpoint is where it sinks deepest below the curved side. For a radius
            // of 5 mm and a deflection of 0.1 mm, 5 * (1 - cos(angle / 2)) <= 0.1 allows about 23
            // degrees per chord, so at least 16 segments around.
            ASSERT_LE(radius - radial(middle), deflection + tolerance);
        }
    }
    // Keeps the loop from passing without having tested anything. An edge shared by two triangles
    // counts twice.
    EXPECT_GT(sideChords, 20u);
}

TEST_F(StepOperationsTest, MeshingABodyRemeshesItToTheTargetEdgeKeepingItsShape) {
    const std::string path = PathIn("box.step");
    ASSERT_TRUE(testing::WriteStepBox(path, 10.0, 20.0, 30.0));
    // The target edge length is millimetres too.
    StepMeshBodyParams params;
    params.targetEdgeLength = 2.0;
    tarvo::Error error;
    const TestMesh body = testing::Copy(MeshStepBody(path, params, error));
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_TRUE(IsWatertight(body));
    const Box3 bounds = BoundsOf(body);
    EXPECT_NEAR(bounds.high[0] - bounds.low[0], 0.01, 1e-7);
    EXPECT_NEAR(bounds.high[1] - bounds.low[1], 0.02, 1e-7);
    EXPECT_NEAR(bounds.high[2] - bounds.low[2], 0.03, 1e-7);
    tarvo::Error statsError;
    const MeshStatistics stats = ComputeMeshStatistics(body.View(), nullptr, statsError);
    // The target is an aim and not an exact length, so the mean edge may lie between 1.5 and 2.5
    // mm.
    EXPECT_NEAR(stats.edgeLength.mean, 0.002, 0.0005);

    // Two cubes that touch are fused first: their shared face is inside and not meshed.
    const std::string touching = PathIn("touching.step");
    ASSERT_TRUE(testing::WriteStepTouchingCubes(touching));
    params.targetEdgeLength = 2.5;
    tarvo::Error fusedError;
    const TestMesh fused = testing::Copy(MeshStepBody(touching, params, fusedError));
    ASSERT_TRUE(fusedError.IsOK()) << fusedError.GetMessage();
    EXPECT_TRUE(IsWatertight(fused));
    params.combineTouchingSolids = false;
    tarvo::Error apartError;
    const TestMesh apart = testing::Copy(TessellateStep(touching, {}, apartError));
    ASSERT_TRUE(apartError.IsOK()) << apartError.GetMessage();
    EXPECT_FALSE(IsWatertight(apart));
}

TEST_F(StepOperationsTest, AFileThatIsNoStepFileCannotBeRead) {
    const std::string path = PathIn("not.step");
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the loop reads the file.
    std::ofstream(path) << "solid nothing\nendsolid nothing\n";
    // A file with other content and a path never written must both give an empty mesh and the same
    // message.
    for (const std::string& file : {path, PathIn("missing.step")}) {
        tarvo::Error error;
        EXPECT_TRUE(TessellateStep(file, {}, error).coordinates.empty());
        EXPECT_STREQ(error.GetMessage(), "Failed to read STEP file.");
        tarvo::Error bodyError;
        EXPECT_TRUE(MeshStepBody(file, {}, bodyError).coordinates.empty());
        EXPECT_STREQ(bodyError.GetMessage(), "Failed to read STEP file.");
    }
}

} // namespace
} // namespace tarvo::mesh
