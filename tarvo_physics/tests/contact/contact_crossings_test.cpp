// The side of a collider a point moving along a segment stood on: the face it entered by, or its
// nearest face when it started inside; and whether it then left through the far side.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tarvo_core/geometry/triangular_mesh.h"

#include "contact/tarvo_contact_crossings.h"
#include "utils/box_surface_mesh.h"

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;

struct Row {
    const char* name;
    Vec3 from;
    Vec3 to;
    bool found;
    Vec3 normal;
    float offset;
    bool leftThroughFarSide;
};

void ExpectSide(const SegmentSide& side, const Row& row) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(side.found, row.found);
    if (!row.found) {
        return;
    }
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(side.side.normal[k], row.normal[k], 1e-6f);
    }
    EXPECT_NEAR(side.side.offset, row.offset, 1e-6f);
    EXPECT_EQ(side.leftThroughFarSide, row.leftThroughFarSide);
}

// A wall 1 cm thick: x from 0 to 0.01, y and z from -1 to 1.
const std::vector<Row>& WallRows() {
    static const std::vector<Row> rows = {
        {"entered and passed", {-0.1f, 0.2f, 0.0f}, {0.05f, 0.2f, 0.0f}, true, {-1.0f, 0.0f, 0.0f}, 0.0f, true},
        {"entered, still inside", {-0.1f, 0.2f, 0.0f}, {0.008f, 0.2f, 0.0f}, true, {-1.0f, 0.0f, 0.0f}, 0.0f, false},
        {"short of it", {-0.1f, 0.2f, 0.0f}, {-0.05f, 0.2f, 0.0f}, false, {}, 0.0f, false},
        {"beside it", {-0.1f, 2.0f, 0.0f}, {0.05f, 2.0f, 0.0f}, false, {}, 0.0f, false},
        {"inside near the front, passed", {0.002f, 0.2f, 0.0f}, {0.05f, 0.2f, 0.0f}, true, {-1.0f, 0.0f, 0.0f},
         0.0f, true},
        {"inside near the back, out by it", {0.008f, 0.2f, 0.0f}, {0.02f, 0.2f, 0.0f}, true, {1.0f, 0.0f, 0.0f},
         0.01f, false},
    };
    return rows;
}

TEST(ContactCrossings, ABoxWallGivesTheSideOfTheFaceEnteredOrNearest) {
    Obb wall;
    wall.transform.translation = {0.005f, 0.0f, 0.0f, 1.0f};
    wall.halfExtents = {0.005f, 1.0f, 1.0f, 0.0f};
    for (const Row& row : WallRows()) {
        ExpectSide(FindSegmentSide(wall, row.from, row.to), row);
    }
    EXPECT_FLOAT_EQ(HalfThickness(wall), 0.005f);
}

// The wall as a built mesh collider.
std::unique_ptr<MeshColliderBvh<Aabb>> MeshWall() {
    const BoxSurfaceMesh box = MakeBoxSurfaceMesh({0.0f, -1.0f, -1.0f}, {0.01f, 1.0f, 1.0f});
    std::vector<Vec3> nodes;
    for (size_t i = 0; i + 2 < box.coordinates.size(); i += 3) {
        nodes.push_back({box.coordinates[i], box.coordinates[i + 1], box.coordinates[i + 2]});
    }
    std::vector<NdArray<int, 3>> triangles;
    for (size_t i = 0; i + 2 < box.triangles.size(); i += 3) {
        triangles.push_back({box.triangles[i], box.triangles[i + 1], box.triangles[i + 2]});
    }
    auto wall = std::make_unique<MeshColliderBvh<Aabb>>(std::make_shared<const TriangularMesh>(
        Span<const Vec3>(nodes.data(), nodes.size()), Span<const NdArray<int, 3>>(triangles.data(), triangles.size())));
    wall->Build(false);
    return wall;
}

TEST(ContactCrossings, AMeshWallGivesTheSideOfTheFaceEnteredOrNearest) {
    const std::unique_ptr<MeshColliderBvh<Aabb>> built = MeshWall();
    const MeshColliderBvh<Aabb>& wall = *built;
    // Whether each row's end lies inside the wall, as its query would find.
    const auto inside = [](const Vec3& p) { return p[0] > 0.0f && p[0] < 0.01f && p[1] > -1.0f && p[1] < 1.0f; };
    for (const Row& row : WallRows()) {
        ExpectSide(FindSegmentSide(wall, row.from, row.to, inside(row.to)), row);
    }
    // A start inside the wall whose end the query did not find inside is taken as outside too.
    EXPECT_FALSE(FindSegmentSide(wall, {0.002f, 0.2f, 0.0f}, {0.004f, 0.2f, 0.0f}, false).found);
    EXPECT_TRUE(FindSegmentSide(wall, {0.002f, 0.2f, 0.0f}, {0.004f, 0.2f, 0.0f}, true).found);
    EXPECT_NEAR(MeasureThickness(wall), 0.01f, 1e-6f);
}

// A body pressed from the front past the wall's middle: its sample near the back face, whose
// outward normal (+x) is turned the way that face is, came through the front face; a sample of a
// side of the body (normal along y), and one near the front, keep their nearest face.
TEST(ContactCrossings, ASamplePressedPastTheMiddleKeepsTheFaceItsBodyCameThrough) {
    Obb box;
    box.transform.translation = {0.005f, 0.0f, 0.0f, 1.0f};
    box.halfExtents = {0.005f, 1.0f, 1.0f, 0.0f};
    const std::unique_ptr<MeshColliderBvh<Aabb>> mesh = MeshWall();
    struct Case {
        const char* name;
        Vec3 at;
        Vec3 outward;
        float normalX;
        float offset;
    };
    const Case cases[] = {
        {"past the middle, facing the back", {0.007f, 0.2f, 0.0f}, {1.0f, 0.0f, 0.0f}, -1.0f, 0.0f},
        {"past the middle, a side sample", {0.007f, 0.2f, 0.0f}, {0.0f, 1.0f, 0.0f}, 1.0f, 0.01f},
        {"near the front", {0.003f, 0.2f, 0.0f}, {1.0f, 0.0f, 0.0f}, -1.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const SegmentSide& side : {FindSegmentSide(box, c.at, c.at, &c.outward),
                                        FindSegmentSide(*mesh, c.at, c.at, true, &c.outward, 0.01f)}) {
            ASSERT_TRUE(side.found);
            EXPECT_TRUE(side.startedInside);
            EXPECT_NEAR(side.side.normal[0], c.normalX, 1e-6f);
            EXPECT_NEAR(side.side.offset, c.offset, 1e-6f);
        }
    }
}

TEST(ContactCrossings, ASphereGivesTheSideOfItsSurfaceEnteredOrNearest) {
    const Sphere sphere{{0.0f, 0.0f, 0.0f}, 1.0f};
    const std::vector<Row> rows = {
        {"passed", {-2.0f, 0.0f, 0.0f}, {2.0f, 0.0f, 0.0f}, true, {-1.0f, 0.0f, 0.0f}, 1.0f, true},
        {"entered", {-2.0f, 0.0f, 0.0f}, {-0.5f, 0.0f, 0.0f}, true, {-1.0f, 0.0f, 0.0f}, 1.0f, false},
        {"missed", {-2.0f, 1.5f, 0.0f}, {2.0f, 1.5f, 0.0f}, false, {}, 0.0f, false},
        {"inside", {0.5f, 0.0f, 0.0f}, {0.9f, 0.0f, 0.0f}, true, {1.0f, 0.0f, 0.0f}, 1.0f, false},
    };
    for (const Row& row : rows) {
        ExpectSide(FindSegmentSide(sphere, row.from, row.to), row);
    }
}

} // namespace
} // namespace tarvo
