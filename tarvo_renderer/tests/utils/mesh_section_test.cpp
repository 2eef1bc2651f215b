#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "mesh_file_test_util.h"
#include "tarvo_renderer/utils/mesh_section.h"
#include "utils/assert_recorder.h"

namespace tarvo_renderer {
namespace {

using testing::Section;

constexpr float kPi = 3.1415927f;

TEST(MeshSection, DefaultsAreTheSharedMaterial) {
    const MeshSection section;
    EXPECT_TRUE(section.positions.empty());
    EXPECT_TRUE(section.normals.empty());
    EXPECT_TRUE(section.indices.empty());
    EXPECT_FALSE(section.hasNormals);
    EXPECT_EQ(section.baseColor, (std::array<float, 4>{0.5f, 0.5f, 0.5f, 1.0f}));
    EXPECT_EQ(section.metallic, 0.0f);
    EXPECT_EQ(section.roughness, 0.5f);
}

TEST(MeshSectionNormals, FaceNormalsFollowTheRightHandRule) {
    const std::vector<float> positions = {0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 5};
    // Counter-clockwise in the XY plane, clockwise, a collapsed triangle, a corner out of range,
    // and one trailing index that forms no triangle.
    const std::vector<int> indices = {0, 1, 2, 0, 2, 1, 0, 0, 1, 0, 1, 9, 3};
    std::vector<float> normals = {42.0f};
    ComputeFaceNormals(positions, indices, normals);
    EXPECT_EQ(normals, (std::vector<float>{0, 0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 0}));

    ComputeFaceNormals(positions, {}, normals);
    EXPECT_TRUE(normals.empty());
}

TEST(MeshSectionNormals, AngleWeightedVertexNormals) {
    // An isosceles right triangle in the XY plane and one in the XZ plane sharing vertex 0; vertex
    // 4 is used by no triangle.
    const std::vector<float> positions = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 7, 7, 7};
    const std::vector<int> indices = {0, 1, 2, 0, 3, 1};
    std::vector<float> faceNormals;
    ComputeFaceNormals(positions, indices, faceNormals);
    ASSERT_EQ(faceNormals, (std::vector<float>{0, 0, 1, 0, 1, 0}));
    std::vector<float> normals;
    ComputeVertexNormalsAngleWeighted(positions, faceNormals, indices, normals);
    ASSERT_EQ(normals.size(), 15u);
    // Vertex 0 has the right angle in both triangles: equal weights.
    const float h = std::sqrt(0.5f);
    EXPECT_NEAR(normals[0], 0.0f, 1e-6f);
    EXPECT_NEAR(normals[1], h, 1e-6f);
    EXPECT_NEAR(normals[2], h, 1e-6f);
    // Vertex 1 has pi/4 in both: equal again; vertices 2 and 3 one face each.
    EXPECT_NEAR(normals[4], h, 1e-6f);
    EXPECT_NEAR(normals[5], h, 1e-6f);
    EXPECT_EQ((std::vector<float>(normals.begin() + 6, normals.begin() + 12)), (std::vector<float>{0, 0, 1, 0, 1, 0}));
    EXPECT_EQ((std::vector<float>(normals.begin() + 12, normals.end())), (std::vector<float>{0, 0, 0}));

}

// The corner angles themselves, read through a vertex shared by two triangles whose face normals
// are the X and Y axes: the normalised sum points along (angle in the first, angle in the second).
TEST(MeshSectionNormals, AngleWeightsAreTheCornerAngles) {
    // Triangle A (0, 1, 2): isosceles right triangle, angles pi/2 at 0, pi/4 at 1 and 2.
    // Triangle B (1, 3, 4): equilateral, pi/3 at every corner.
    const float s = std::sqrt(3.0f) / 2.0f;
    const std::vector<float> positions = {0, 0, 0, 1, 0, 0, 0, 1, 0, 2, 0, 0, 1.5f, s, 0};
    const std::vector<int> indices = {0, 1, 2, 1, 3, 4};
    const std::vector<float> faceNormals = {1, 0, 0, 0, 1, 0};
    std::vector<float> normals;
    ComputeVertexNormalsAngleWeighted(positions, faceNormals, indices, normals);
    // At vertex 1: pi/4 along X and pi/3 along Y.
    const float a = kPi / 4.0f;
    const float b = kPi / 3.0f;
    const float length = std::sqrt(a * a + b * b);
    EXPECT_NEAR(normals[3], a / length, 1e-6f);
    EXPECT_NEAR(normals[4], b / length, 1e-6f);
    EXPECT_EQ(normals[5], 0.0f);
}

TEST(MeshSectionNormals, DegenerateAndOutOfRangeTrianglesAddNothing) {
    // Ten position values are three whole vertices; seven indices are two triangles: one with two
    // equal corners, one naming vertex 5; the seventh index is ignored.
    const std::vector<float> positions = {0, 0, 0, 1, 0, 0, 0, 1, 0, 9};
    const std::vector<int> indices = {0, 0, 1, 0, 1, 5, 2};
    std::vector<float> faceNormals;
    ComputeFaceNormals(positions, indices, faceNormals);
    EXPECT_EQ(faceNormals, std::vector<float>(6, 0.0f));
    for (const bool angle : {true, false}) {
        SCOPED_TRACE(angle ? "angle" : "area");
        std::vector<float> normals = {5, 5};
        if (angle) {
            ComputeVertexNormalsAngleWeighted(positions, faceNormals, indices, normals);
        } else {
            ComputeVertexNormalsAreaWeighted(positions, indices, normals);
        }
        EXPECT_EQ(normals, std::vector<float>(9, 0.0f));
    }
    std::vector<float> normals;
    ComputeVertexNormalsAreaWeighted(positions, {}, normals);
    EXPECT_EQ(normals, std::vector<float>(9, 0.0f));
}

TEST(MeshSectionNormals, AreaWeightedVertexNormals) {
    // A big triangle facing +Z and a small one facing +X share vertex 0.
    const std::vector<float> positions = {0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 1, 0, 0, 0, 1};
    const std::vector<int> indices = {0, 1, 2, 0, 3, 4};
    std::vector<float> normals;
    ComputeVertexNormalsAreaWeighted(positions, indices, normals);
    // Cross products (0, 0, 16) and (1, 0, 0).
    const float length = std::sqrt(16.0f * 16.0f + 1.0f);
    EXPECT_FLOAT_EQ(normals[0], 1.0f / length);
    EXPECT_EQ(normals[1], 0.0f);
    EXPECT_FLOAT_EQ(normals[2], 16.0f / length);
    EXPECT_EQ((std::vector<float>(normals.begin() + 3, normals.begin() + 9)), (std::vector<float>{0, 0, 1, 0, 0, 1}));
    EXPECT_EQ((std::vector<float>(normals.begin() + 9, normals.end())), (std::vector<float>{1, 0, 0, 1, 0, 0}));
}

using ConvertMeshSectionsSpaceTest = tarvo::testing::LogCaptureTest;

TEST_F(ConvertMeshSectionsSpaceTest, PositionsAsPointsAndNormalsAsDirections) {
    // Engine FLU in metres to a renderer space in centimetres: forward stays X, left (+Y) becomes
    // -Z, up (+Z) becomes +Y.
    const tarvo::CoordinateSpaceConverter converter({tarvo::CoordinateSpaceAxes::FLU, 1.0},
                                                    {tarvo::CoordinateSpaceAxes::FUR, 100.0});
    std::vector<MeshSection> sections;
    sections.push_back(Section({1, 2, 3}, {0, 0, 0}, {0, 1, 0}));
    // Without hasNormals a filled normal array is still rotated.
    MeshSection stale = Section({0, 0, 1, 2}, {});
    stale.positions.resize(3);
    stale.normals = {0, 0, 1};
    sections.push_back(stale);
    // Two position values hold no whole point and are left alone.
    sections.push_back(Section({7, 8}, {}));
    ConvertMeshSectionsSpace(sections, converter);
    EXPECT_EQ(sections[0].positions, (std::vector<float>{100, 300, -200}));
    EXPECT_EQ(sections[0].normals, (std::vector<float>{0, 0, -1}));
    EXPECT_EQ(sections[1].positions, (std::vector<float>{0, 100, 0}));
    EXPECT_EQ(sections[1].normals, (std::vector<float>{0, 1, 0}));
    EXPECT_FALSE(sections[1].hasNormals);
    EXPECT_EQ(sections[2].positions, (std::vector<float>{7, 8}));

    std::vector<MeshSection> none;
    ConvertMeshSectionsSpace(none, converter);
    EXPECT_TRUE(none.empty());
}

TEST_F(ConvertMeshSectionsSpaceTest, PartialTriplesAreAProgrammerError) {
    std::vector<tarvo::testing::RecordedAssertion>& reports = tarvo::testing::RecordAssertions();
    const tarvo::CoordinateSpaceConverter converter({tarvo::CoordinateSpaceAxes::FLU, 1.0},
                                                    {tarvo::CoordinateSpaceAxes::FUR, 1.0});
    std::vector<MeshSection> sections = {Section({1, 2, 3, 4}, {}), Section({1, 2, 3}, {}, {1})};
    ConvertMeshSectionsSpace(sections, converter);
    ASSERT_EQ(reports.size(), 2u);
    for (const tarvo::testing::RecordedAssertion& report : reports) {
        EXPECT_EQ(report.expression, "error.IsOK()");
        EXPECT_EQ(report.message, "Expected 3 values per input vector (XYZ).");
        EXPECT_EQ(report.file, "tarvo_core/src/utils/coordinate_space");
    }
    EXPECT_EQ(sections[0].positions, (std::vector<float>{1, 2, 3, 4}));
}

} // namespace
} // namespace tarvo_renderer
