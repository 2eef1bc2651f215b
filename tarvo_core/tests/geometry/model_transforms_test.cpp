/*
 * Checks that scale, rotation and translation are baked into the members of a model in place, and
 * that a refused bake leaves the model as it was. Most tests call Bake, which wraps BakeTransform
 * and returns the error text, and compare the outcome with Place, an independent computation of
 * where a point should go. Shapes are compared through points on them, since a box or a grid can
 * describe the same placement in several ways. Later tests cover winding order, coordinate spaces,
 * chunked work on a scheduler and the baking of a distance grid.
 */
#include "tarvo_core/geometry/model_transforms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "../utils/log_capture.h"
#include "model_test_fixtures.h"
#include "tarvo_core/geometry/model_validation.h"
#include "tarvo_core/geometry/vec3_ops.h"
#include "tarvo_core/tasks/task_scheduler.h"

namespace tarvo::testing {
namespace {

using model::BakeTransform;
using V = NdArray<float, 3>;
using vec3::Dot;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Errors name their source file without an extension; Bake compares it on each failure.
const char* const kSourceFile = "tarvo_core/src/geometry/model_transforms";

// Multiplying by pi / 360 turns degrees into half the angle in radians, as a quaternion needs. The
// order is x, y, z, w: 90 degrees gives about {0, 0, 0.707, 0.707}.
Quaternion AboutZ(float degrees) {
    const float half = degrees * 3.14159265f / 360.0f;
    return {0.0f, 0.0f, std::sin(half), std::cos(half)};
}
// The axis may have any length but zero, because it is divided by its norm: {1, 2, 3} is scaled by
// 1 / 3.742 before the sine is applied.
Quaternion AboutAxis(V axis, float degrees) {
    const float n = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    const float half = degrees * 3.14159265f / 360.0f;
    const float s = std::sin(half) / n;
    return {axis[0] * s, axis[1] * s, axis[2] * s, std::cos(half)};
}

// The reference placement: rotation of (scale o p), then translation.
V Place(const V& p, const V& s, const Quaternion& q, const V& t) {
    // The order matters once the scale is non-uniform. With the first entry of kPlacements, (1, 0,
    // 0) is scaled to (2, 0, 0), turned to (0, 2, 0) and moved to (0, 2, 1).
    const V r = q.Rotate(V{s[0] * p[0], s[1] * p[1], s[2] * p[2]});
    return {r[0] + t[0], r[1] + t[1], r[2] + t[2]};
}

// A tolerance of 0 asks for exact equality, which some callers use where no rounding is expected.
void ExpectNear(const V& actual, const V& expected, float tolerance = 1e-5f) {
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(actual[k], expected[k], tolerance) << "component " << k;
    }
}

// Returns an empty string on success, so tests compare with "". The defaults stand for no rotation
// and no translation.
std::string Bake(ModelData& model, V s, Quaternion q = {}, V t = {}) {
    Error error;
    BakeTransform(model, s, q, t, error);
    if (!error.IsOK()) {
        EXPECT_STREQ(error.GetFile(), kSourceFile);
    }
    return error.GetMessage();
}

// A few placements, including mirrors and non-uniform scales.
struct Placement {
    V s;
    Quaternion q;
    V t;
};
// The sign of the scale product decides whether a placement mirrors. Only the second does: the
// last has two negative factors, -0.5 * 2 * -1 = 1, and so keeps the orientation. The first two
// are uniform by absolute value, the last two are not.
const Placement kPlacements[] = {
    {{2, 2, 2}, AboutZ(90), {0, 0, 1}},
    {{-1, 1, 1}, AboutAxis({1, 2, 3}, 40), {1, -2, 0.5f}},
    {{1, 2, 3}, AboutAxis({0, 1, 1}, 130), {0, 0, 0}},
    {{-0.5f, 2, -1}, AboutAxis({3, -1, 2}, 75), {5, 5, 5}},
};

using ModelTransformsTest = LogCaptureTest;

// A scale of 1e-8 gets the same refusal as an exact zero, so the check uses a threshold. NaN is
// tried in both the translation and the rotation.
TEST_F(ModelTransformsTest, BadParametersChangeNothing) {
    const struct Case {
        V s;
        Quaternion q;
        V t;
        const char* expected;
    } cases[] = {
        {{1, 1, 1}, {0, 0, 0, 0}, {}, "Rotation quaternion cannot have zero magnitude."},
        {{1, 0, 1}, {}, {}, "Scale of zero is not allowed since it would result in zero volume."},
        {{1, 1e-8f, 1}, {}, {}, "Scale of zero is not allowed since it would result in zero volume."},
        {{1, 1, 1}, {}, {0, kNaN, 0}, "Parameters must be finite."},
        {{1, 1, 1}, {kNaN, 0, 0, 1}, {}, "Parameters must be finite."},
    };
    for (const Case& c : cases) {
        ModelData model = MeshModel(Triangle());
        const ModelData before = model;
        EXPECT_EQ(Bake(model, c.s, c.q, c.t), c.expected);
        EXPECT_TRUE(model == before);
    }
}

TEST_F(ModelTransformsTest, IdentityLeavesEverythingAlone) {
    ModelData model = MeshModel(OpenPolyline());
    model.elementFrameAxes = DynamicArray<float>({0, 0, 5, 9, 0, 0}); // not even valid
    model.sdf = UnitGrid();
    // This quaternion is the same rotation as the identity. It has to stay exactly as it is,
    // neither normalized in sign nor dropped, just as the odd frame axes above must not be
    // normalized.
    model.sdf->rotation = Quaternion{0, 0, 0, -1};
    const ModelData before = model;
    EXPECT_EQ(Bake(model, {1, 1, 1}), "");
    EXPECT_TRUE(model == before);
}

TEST_F(ModelTransformsTest, MeshNodesArePlacedAndMirrorsFlipTheWinding) {
    for (const Placement& p : kPlacements) {
        ModelData model = MeshModel(UnitTetrahedron());
        model.visualMesh = Triangle();
        ASSERT_EQ(Bake(model, p.s, p.q, p.t), "");
        const ModelData original = MeshModel(UnitTetrahedron());
        for (int node = 0; node < 4; ++node) {
            const V* before = reinterpret_cast<const V*>(original.mesh->coordinates.data());
            const V* after = reinterpret_cast<const V*>(model.mesh->coordinates.data());
            ExpectNear(after[node], Place(before[node], p.s, p.q, p.t));
        }
        // An odd number of negative factors turns the elements inside out. The rotation has no
        // part in this, as it keeps handedness.
        const bool mirrored = p.s[0] * p.s[1] * p.s[2] < 0;
        // The flip swaps the first two indices of each element, which reverses the orientation of
        // a triangle and of a tetrahedron alike.
        EXPECT_EQ(model.mesh->connectivity,
                  mirrored ? DynamicArray<int32_t>({1, 0, 2, 3}) : DynamicArray<int32_t>({0, 1, 2, 3}));
        EXPECT_EQ(model.visualMesh->connectivity,
                  mirrored ? DynamicArray<int32_t>({1, 0, 2}) : DynamicArray<int32_t>({0, 1, 2}));
    }

    // Two mirrors make a rotation: no flip. A polyline is mirrored without touching its connectivity.
    ModelData twice = MeshModel(Triangle());
    ASSERT_EQ(Bake(twice, {-1, -1, 1}), "");
    // Negated zeros may come out as -0.0, which compares equal to 0.
    EXPECT_EQ(twice.mesh->coordinates, DynamicArray<float>({0, 0, 0, -1, 0, 0, 0, -1, 0}));
    EXPECT_EQ(twice.mesh->connectivity, DynamicArray<int32_t>({0, 1, 2}));
    ModelData polyline = MeshModel(OpenPolyline());
    ASSERT_EQ(Bake(polyline, {-1, 1, 1}), "");
    EXPECT_EQ(polyline.mesh->connectivity, OpenPolyline().connectivity);
    EXPECT_EQ(polyline.mesh->coordinates[3], -1.0f);
}

// Every placement keeps points of a plane on the transformed plane.
TEST_F(ModelTransformsTest, PlanesFollowTheirPoints) {
    // The normal has unit length (0.36 + 0.64 = 1) and points on the plane satisfy normal . x =
    // distance: for the first one, 0.6 * 2.5 = 1.5.
    const Plane plane{{0.6f, 0, 0.8f}, 1.5f};
    // Three points on the plane.
    const V onPlane[3] = {{2.5f, 0, 0}, {0, 7, 1.875f}, {-1.5f, 3, 3}};
    for (const Placement& p : kPlacements) {
        ModelData model;
        model.plane = plane;
        ASSERT_EQ(Bake(model, p.s, p.q, p.t), "");
        // A non-uniform scale changes the length of a transformed normal, so normal and distance
        // have to be rescaled together to keep the distance a true length.
        EXPECT_NEAR(std::sqrt(Dot(model.plane->normal, model.plane->normal)), 1.0f, 1e-6f);
        for (const V& x : onPlane) {
            EXPECT_NEAR(Dot(model.plane->normal, Place(x, p.s, p.q, p.t)), model.plane->distance, 1e-4f);
        }
        // The inside (normal . x below distance) stays inside.
        const V inside{0, 0, 0};
        // Negating both normal and distance would still pass the check on the plane's points; only
        // this one catches a plane whose sides were swapped. The origin starts inside, as 0 < 1.5.
        EXPECT_LT(Dot(model.plane->normal, Place(inside, p.s, p.q, p.t)), model.plane->distance);
    }

    ModelData moved;
    moved.plane = Plane{{0, 1, 0}, 1};
    ASSERT_EQ(Bake(moved, {1, 1, 1}, {}, {0, 5, 0}), "");
    // The translation adds its part along the normal: 1 + 5 = 6.
    EXPECT_FLOAT_EQ(moved.plane->distance, 6.0f);
    ModelData stretched;
    stretched.plane = Plane{{0, 1, 0}, 1};
    ASSERT_EQ(Bake(stretched, {1, 2, 1}), "");
    // Stretching y by 2 takes the plane y = 1 to y = 2, while the normal keeps its direction and
    // unit length exactly.
    EXPECT_FLOAT_EQ(stretched.plane->distance, 2.0f);
    ExpectNear(stretched.plane->normal, {0, 1, 0}, 0);
}

// The eight corners of a box.
std::vector<V> Corners(const Box& box) {
    std::vector<V> corners;
    for (int i = 0; i < 8; ++i) {
        // Bits 0, 1 and 2 of i choose the sign along x, y and z, so i = 5 gives (+, -, +) and the
        // eight values cover all corners.
        const V local{(i & 1 ? 1.0f : -1.0f) * box.halfExtents[0], (i & 2 ? 1.0f : -1.0f) * box.halfExtents[1],
                      (i & 4 ? 1.0f : -1.0f) * box.halfExtents[2]};
        const V r = box.rotation.Rotate(local);
        corners.push_back({r[0] + box.center[0], r[1] + box.center[1], r[2] + box.center[2]});
    }
    return corners;
}

// The transformed box has the transformed corners of the old one (in some order).
void ExpectBoxFollowsCorners(const Box& before, const Box& after, const Placement& p) {
    // The new box may describe the same solid with other axis signs, so its rotation and extents
    // are not compared directly.
    std::vector<V> expected = Corners(before);
    for (V& corner : expected) {
        corner = Place(corner, p.s, p.q, p.t);
    }
    for (const V& corner : Corners(after)) {
        const auto match = std::find_if(expected.begin(), expected.end(), [&](const V& e) {
            return std::fabs(e[0] - corner[0]) + std::fabs(e[1] - corner[1]) + std::fabs(e[2] - corner[2]) < 1e-4f;
        });
        // This stops the helper before erase would be given the end iterator, which is not
        // allowed.
        ASSERT_NE(match, expected.end()) << corner[0] << " " << corner[1] << " " << corner[2];
        // A matched corner is taken out so that it cannot serve twice; all eight corners must be
        // found, not one of them repeatedly.
        expected.erase(match);
    }
}

TEST_F(ModelTransformsTest, BoxesAndSpheres) {
    const Box rotated{{1, 2, 3}, {1, 2, 0.5f}, AboutAxis({1, 1, 0}, 45)};
    // All of these are uniform by absolute value, which is what a rotated box and a sphere can
    // take. The last differs by about 1e-6 on one axis and has to be accepted as uniform.
    const Placement uniformMoves[] = {
        {{2, 2, 2}, AboutZ(90), {0, 0, 1}},
        {{-1, 1, 1}, AboutAxis({1, 2, 3}, 40), {1, -2, 0.5f}},
        {{-3, -3, 3}, AboutAxis({0, 1, 0}, 10), {0, 1, 0}},
        {{2, 2.000001f, 2}, AboutZ(30), {0, 0, 0}},
    };
    for (const Placement& p : uniformMoves) {
        ModelData model;
        model.box = rotated;
        ASSERT_EQ(Bake(model, p.s, p.q, p.t), "");
        ExpectBoxFollowsCorners(rotated, *model.box, p);
        EXPECT_NEAR(model.box->rotation.Norm(), 1.0f, 1e-6f);

        ModelData ball;
        ball.sphere = Sphere{{1, 0, 0}, 1};
        ASSERT_EQ(Bake(ball, p.s, p.q, p.t), "");
        ExpectNear(ball.sphere->center, Place({1, 0, 0}, p.s, p.q, p.t));
        // The radius starts at 1, so it must equal the absolute scale: {-3, -3, 3} gives 3, not
        // -3.
        EXPECT_FLOAT_EQ(ball.sphere->radius, std::fabs(p.s[0]));
    }

    // Any scale on an unrotated box, including the identity's negative.
    ModelData axisAligned;
    axisAligned.box = Box{{1, 0, 0}, {1, 1, 1}, {0, 0, 0, -1}};
    ASSERT_EQ(Bake(axisAligned, {2, 1, -3}), "");
    // Half extents take the absolute value of each factor, so -3 yields 3, while the centre takes
    // the signed one.
    ExpectNear(axisAligned.box->halfExtents, {2, 1, 3}, 0);
    ExpectNear(axisAligned.box->center, {2, 0, 0}, 0);

    ModelData rotatedBox;
    rotatedBox.box = Box{{0, 0, 0}, {1, 1, 1}, AboutZ(45)};
    rotatedBox.mesh = Triangle(); // not a valid model, but shows nothing else moved
    const ModelData before = rotatedBox;
    // Stretching a cube turned by 45 degrees along x would make its corners oblique, and no
    // centre, extents and rotation can describe that. The mesh must also stay put, so this check
    // has to come before any node is moved.
    EXPECT_EQ(Bake(rotatedBox, {2, 1, 1}), "Cannot apply non-uniform scale to a rotated implicit box.");
    EXPECT_TRUE(rotatedBox == before);
    ModelData ball;
    ball.sphere = Sphere{{0, 0, 0}, 1};
    // A stretched sphere is an ellipsoid, which one radius cannot hold.
    EXPECT_EQ(Bake(ball, {2, 1, 1}), "Cannot apply non-uniform scale to an implicit sphere.");
}

TEST_F(ModelTransformsTest, FrameAxesStayUnitAndOrthogonal) {
    for (const Placement& p : kPlacements) {
        ModelData model = MeshModel(ClosedSquare());
        // One axis for each of the four edges, of unit length and at right angles to its edge:
        // {0.6, 0, 0.8} belongs to the edge along y.
        model.elementFrameAxes = DynamicArray<float>({0, 0, 1, 0.6f, 0, 0.8f, 0, 0, -1, 1, 0, 0});
        ASSERT_EQ(Bake(model, p.s, p.q, p.t), "");
        Error error;
        // Validate is the judge here. Scaling an axis like a point would break its length, and
        // under a non-uniform scale its right angle to the edge as well.
        model::Validate(ModelDataView(model), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    }

    struct Case {
        MeshData mesh;
        std::vector<float> axes;
        // When this is false the model gets a sphere in place of the mesh, so the axes have no
        // elements to belong to.
        bool withMesh;
        const char* expected;
    } cases[] = {
        {OpenPolyline(), {0, 0, 1}, false, "Model has element frame axes but no simulation mesh."},
        {Triangle(), {0, 0, 1, 0, 0, 1}, true, "Element frame axes can only be transformed for polyline meshes."},
        {OpenPolyline(),
         {0, 0, 1, 0, 0, 1, 0, 0, 1},
         true,
         "Element frame axes array size is incorrect. Expected 3 values per element."},
        {OpenPolyline(), {0, 0, 1, 0, kNaN, 1}, true, "Element frame axes must be finite."},
    };
    // An open polyline of three nodes has two elements and needs six axis values; the case with
    // nine has the wrong size.
    for (Case& c : cases) {
        ModelData model;
        if (c.withMesh) {
            model.mesh = c.mesh;
        } else {
            model.sphere = Sphere{{0, 0, 0}, 1};
        }
        model.elementFrameAxes = DynamicArray<float>();
        for (float a : c.axes) {
            model.elementFrameAxes->push_back(a);
        }
        ModelData before = model;
        EXPECT_EQ(Bake(model, {2, 2, 2}, {}, {1, 0, 0}), c.expected);
        // Checked before anything moves: the mesh and sphere are where they were.
        EXPECT_EQ(model.mesh, before.mesh);
        EXPECT_EQ(model.sphere->center[0], before.sphere->center[0]) << c.expected;
    }
}

TEST_F(ModelTransformsTest, MaterialAndFlipChecksRunBeforeAnyChange) {
    ModelData model = MeshModel(UnitTetrahedron());
    model.material.emplace();
    // One of the two angle arrays is enough to make the bake refuse; anisoPhi stays empty.
    model.material->anisoTheta = DynamicArray<float>({0.5f});
    const ModelData before = model;
    EXPECT_EQ(Bake(model, {1, 2, 1}),
              "Transformation of per-element ActiveNeoHookean material data (anisoTheta and anisoPhi) is not currently "
              "supported.");
    // This scale is uniform by absolute value, but its product is -8. A mirror is refused for the
    // angles just like a non-uniform scale.
    EXPECT_EQ(Bake(model, {-2, -2, -2}),
              "Transformation of per-element ActiveNeoHookean material data (anisoTheta and anisoPhi) is not currently "
              "supported.");
    EXPECT_TRUE(model == before);
    EXPECT_EQ(Bake(model, {2, 2, 2}, AboutZ(10)), ""); // uniform positive: the angles stay valid
    EXPECT_EQ(model.material, before.material);

    // A mirror would flip a visual mesh it cannot flip: nothing moves.
    ModelData mirrored = MeshModel(Triangle());
    // Four indices do not divide into triangles, so the flip of this mesh fails. The simulation
    // mesh is fine and would be flipped first if the two were not both checked beforehand.
    mirrored.visualMesh = MakeMesh(3, {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2, 0});
    const ModelData unmirrored = mirrored;
    EXPECT_EQ(Bake(mirrored, {-1, 1, 1}), "Invalid mesh connectivity. Must be a multiple of the element size.");
    EXPECT_TRUE(mirrored == unmirrored);
}

TEST_F(ModelTransformsTest, FlipWindingOrder) {
    // The flip needs connectivity only, so the mesh has no coordinates.
    MeshData tets = MakeMesh(4, {}, {0, 1, 2, 3, 4, 5, 6, 7});
    Error error;
    model::FlipWindingOrder(tets, error);
    // Each group of four is handled by itself: 0, 1 become 1, 0 and 4, 5 become 5, 4, while the
    // other two indices keep their places.
    EXPECT_EQ(tets.connectivity, DynamicArray<int32_t>({1, 0, 2, 3, 5, 4, 6, 7}));

    const struct Case {
        MeshData mesh;
        const char* expected;
    } cases[] = {
        {MakeMesh(5, {}, {0, 1, 2, 3, 4}),
         "Mesh element size must be 2 for a polyline mesh, 3 for triangle mesh, or 4 for tetrahedral mesh."},
        {MakeMesh(3, {}, {0, 1, 2, 3}), "Invalid mesh connectivity. Must be a multiple of the element size."},
    };
    for (const Case& c : cases) {
        ModelData model = MeshModel(Triangle());
        model.visualMesh = c.mesh;
        const ModelData before = model;
        Error modelError;
        model::FlipWindingOrder(model, modelError);
        EXPECT_STREQ(modelError.GetMessage(), c.expected);
        EXPECT_TRUE(model == before); // the simulation mesh was not flipped either
    }
}

TEST_F(ModelTransformsTest, GridTakesTheTransformIntoItsPlacement) {
    // Where a grid point lands in model space.
    const auto place = [](const GridSdfData& grid, const V& g) {
        // Parts that are absent count as unit scale, identity rotation and zero translation, so
        // grids with and without a placement can be compared by where their points land.
        const V s = grid.scale ? *grid.scale : V{1, 1, 1};
        const Quaternion q = grid.rotation ? *grid.rotation : Quaternion{};
        const V t = grid.translation ? *grid.translation : V{};
        return Place(g, s, q, t);
    };
    const V gridPoints[] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.3f, 0.2f, 0.9f}};
    const GridSdfData placedBefore = [] {
        GridSdfData grid = UnitGrid();
        // This grid is already mirrored, rotated and moved, so the new transform has to be
        // composed with what is there. The plain grid covers the case where nothing is there yet.
        grid.scale = V{-2, 2, 2};
        grid.rotation = AboutAxis({1, 0, 1}, 70);
        grid.translation = V{0, 1, 0};
        return grid;
    }();
    const GridSdfData plainBefore = UnitGrid();
    for (const Placement& p : kPlacements) {
        // Grids are dropped under other scales, so only the first two placements are used here.
        if (!(std::fabs(p.s[0]) == std::fabs(p.s[1]) && std::fabs(p.s[0]) == std::fabs(p.s[2]))) {
            continue;
        }
        for (const GridSdfData* before : {&placedBefore, &plainBefore}) {
            ModelData model = MeshModel(Triangle());
            model.sdf = *before;
            ASSERT_EQ(Bake(model, p.s, p.q, p.t), "");
            ASSERT_TRUE(model.sdf.has_value());
            // The samples stay as they are; the whole transform goes into scale, rotation and
            // translation.
            EXPECT_EQ(model.sdf->values, before->values);
            for (const V& g : gridPoints) {
                // A point placed by the new grid must land where the transform sends its old
                // position.
                ExpectNear(place(*model.sdf, g), Place(place(*before, g), p.s, p.q, p.t), 1e-4f);
            }
            Error error;
            model::Validate(ModelDataView(model), error);
            EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        }
    }

    // Two translations add up; identity parts are dropped.
    ModelData twice = MeshModel(Triangle());
    twice.sdf = UnitGrid();
    ASSERT_EQ(Bake(twice, {1, 1, 1}, {}, {1, 0, 0}), "");
    ASSERT_EQ(Bake(twice, {1, 1, 1}, {}, {0, 1, 0}), "");
    EXPECT_FALSE(twice.sdf->scale || twice.sdf->rotation);
    EXPECT_EQ(twice.sdf->translation, (V{1, 1, 0}));

    // Almost uniform scales are averaged.
    ModelData almost = MeshModel(Triangle());
    almost.sdf = UnitGrid();
    ASSERT_EQ(Bake(almost, {2, 2.000001f, 2}), "");
    ASSERT_TRUE(almost.sdf->scale.has_value());
    // Averaging stores one value on all axes, so the components must be exactly equal although the
    // input differed.
    EXPECT_EQ((*almost.sdf->scale)[0], (*almost.sdf->scale)[1]);
    EXPECT_NEAR((*almost.sdf->scale)[2], 2.0f, 1e-6f);
    // No grid was dropped in this test, as that would have logged a warning.
    EXPECT_TRUE(Messages().empty());
}

TEST_F(ModelTransformsTest, GridThatCannotTakeTheTransformIsDroppedWithAWarning) {
    const struct Case {
        V gridScale;
        V bakeScale;
        const char* reason;
    } cases[] = {
        {{1, 1, 1},
         {1, 2, 3},
         "Cannot bake scale into an SDF grid unless it is uniform (by absolute value) on all axes."},
        {{1, 0, 1},
         {2, 2, 2},
         "Cannot bake scale into an SDF grid because it already has zero scale (or nearly zero)."},
    };
    for (const Case& c : cases) {
        ModelData model = MeshModel(Triangle());
        model.sdf = UnitGrid();
        model.sdf->scale = c.gridScale;
        // Losing the grid is not an error: the bake reports success and the log tells the reason.
        EXPECT_EQ(Bake(model, c.bakeScale), "");
        EXPECT_FALSE(model.sdf.has_value());
        EXPECT_EQ(model.mesh->coordinates[3], c.bakeScale[0]); // the rest of the bake went on
    }
    ModelData zeroRotation = MeshModel(Triangle());
    zeroRotation.sdf = UnitGrid();
    zeroRotation.sdf->rotation = Quaternion{0, 0, 0, 0};
    // The translation is needed, because a bake of the identity returns without looking at the
    // grid's rotation.
    EXPECT_EQ(Bake(zeroRotation, {1, 1, 1}, {}, {1, 0, 0}), "");
    EXPECT_FALSE(zeroRotation.sdf.has_value());

    const std::vector<LoggedMessage> messages = Messages();
    // One warning for each dropped grid, in the order of the bakes.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].channel, LogChannel::Warning);
    EXPECT_NE(messages[0].message.find(cases[0].reason), std::string::npos);
    EXPECT_NE(messages[2].message.find("rotation quaternion of zero magnitude"), std::string::npos);
}

TEST_F(ModelTransformsTest, CoordinateSpaces) {
    const CoordinateSpace flu{CoordinateSpaceAxes::FLU, 1.0};
    const CoordinateSpace rufCentimetres{CoordinateSpaceAxes::RUF, 100.0};  // left-handed
    const CoordinateSpace rubMillimetres{CoordinateSpaceAxes::RUB, 1000.0}; // right-handed
    for (const CoordinateSpace& to : {rufCentimetres, rubMillimetres}) {
        const CoordinateSpaceConverter converter(flu, to);
        const bool mirrors = converter.FlipsHandedness();
        // FLU is right-handed, so only the conversion to the left-handed RUF mirrors, and only
        // then must the winding change below.
        EXPECT_EQ(mirrors, to.axes == CoordinateSpaceAxes::RUF);

        MeshData mesh = UnitTetrahedron();
        Error error;
        // The overload for a mesh and the one for a model are both run on the same tetrahedron;
        // both have to match the converter's points exactly.
        model::BakeCoordinateSpaceTransform(mesh, flu, to, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        ModelData model = MeshModel(UnitTetrahedron());
        model.visualMesh = Triangle();
        model.box = Box{{1, 2, 3}, {1, 2, 3}, AboutZ(30)}; // not a valid model: every member is converted
        model.sdf = UnitGrid();
        model::BakeCoordinateSpaceTransform(model, flu, to, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();

        const MeshData tetrahedron = UnitTetrahedron();
        const V* original = reinterpret_cast<const V*>(tetrahedron.coordinates.data());
        for (int node = 0; node < 4; ++node) {
            const V expected = converter.TransformPoint(original[node]);
            const V* fromMesh = reinterpret_cast<const V*>(mesh.coordinates.data());
            const V* fromModel = reinterpret_cast<const V*>(model.mesh->coordinates.data());
            EXPECT_EQ(fromMesh[node], expected);
            EXPECT_EQ(fromModel[node], expected);
        }
        const DynamicArray<int32_t> flipped({1, 0, 2, 3});
        EXPECT_EQ(mesh.connectivity, mirrors ? flipped : UnitTetrahedron().connectivity);
        EXPECT_EQ(model.mesh->connectivity, mirrors ? flipped : UnitTetrahedron().connectivity);
        EXPECT_EQ(model.visualMesh->connectivity, mirrors ? DynamicArray<int32_t>({1, 0, 2}) : Triangle().connectivity);

        // The box's corners and the grid's points follow the converter.
        std::vector<V> expectedCorners = Corners(Box{{1, 2, 3}, {1, 2, 3}, AboutZ(30)});
        std::vector<V> corners = Corners(*model.box);
        for (V& c : expectedCorners) {
            c = converter.TransformPoint(c);
        }
        for (const V& c : corners) {
            // The coordinates are now in the hundreds or thousands, so the tolerance is wider than
            // in the other corner checks.
            EXPECT_TRUE(std::any_of(expectedCorners.begin(), expectedCorners.end(), [&](const V& e) {
                return std::fabs(e[0] - c[0]) + std::fabs(e[1] - c[1]) + std::fabs(e[2] - c[2]) < 1e-2f;
            }));
        }
        ASSERT_TRUE(model.sdf.has_value());
        const V g{0.25f, 0.5f, 1.0f};
        // A change of axes and units has no translation, so zero is used for it. Scale and
        // rotation are read without a check and must both be present, which a conversion with a
        // new unit and new axes brings about.
        ExpectNear(Place(g, *model.sdf->scale, *model.sdf->rotation, V{}), converter.TransformPoint(g), 1e-3f);
    }

    // Equal spaces change nothing; invalid ones are refused.
    ModelData model = MeshModel(Triangle());
    const ModelData before = model;
    Error error;
    model::BakeCoordinateSpaceTransform(model, rufCentimetres, rufCentimetres, error);
    EXPECT_TRUE(error.IsOK());
    EXPECT_TRUE(model == before);
    // Zero units per metre cannot be converted to, and the refusal has to leave the model
    // untouched.
    model::BakeCoordinateSpaceTransform(model, flu, CoordinateSpace{CoordinateSpaceAxes::FLU, 0.0}, error);
    EXPECT_FALSE(error.IsOK());
    EXPECT_TRUE(model == before);
    Error meshError;
    // Four floats make one node and a third of another.
    MeshData partial = MakeMesh(3, {0, 0, 0, 1}, {});
    model::BakeCoordinateSpaceTransform(partial, flu, rufCentimetres, meshError);
    EXPECT_STREQ(meshError.GetMessage(), "Coordinates array size must be a multiple of three.");
}

TEST_F(ModelTransformsTest, LargeMeshesAreTransformedInChunksOnWorkers) {
    // The scheduler must be alive while Bake runs; it is not passed as an argument.
    TaskScheduler scheduler(4);
    ModelData model;
    model.mesh.emplace();
    model.mesh->nodesPerElement = 3;
    const int numNodes = 50000;
    for (int i = 0; i < numNodes; ++i) {
        // Each node carries its own number in x, so a chunk that is skipped, done twice or written
        // to the wrong place shows up. Node 7 must end at x = 14 and z = 0 * 2 + 1 = 1. All values
        // are small whole numbers, so floats hold them exactly.
        model.mesh->coordinates.push_back(static_cast<float>(i));
        model.mesh->coordinates.push_back(1.0f);
        model.mesh->coordinates.push_back(0.0f);
    }
    ASSERT_EQ(Bake(model, {2, 2, 2}, {}, {0, 0, 1}), "");
    for (int i = 0; i < numNodes; ++i) {
        ASSERT_EQ(model.mesh->coordinates[3 * i], 2.0f * static_cast<float>(i)) << i;
        ASSERT_EQ(model.mesh->coordinates[3 * i + 2], 1.0f) << i;
    }
}

TEST_F(ModelTransformsTest, BakeSdf) {
    const GridSdfParams params;
    const struct Case {
        const char* name;
        std::function<ModelData()> build;
        const char* expected;
    } cases[] = {
        {"Box",
         [] {
             ModelData m;
             m.box = Box{};
             return m;
         },
         "Baking an SDF requires a mesh"},
        {"Polyline", [] { return MeshModel(OpenPolyline()); }, "Unsupported mesh type"},
        {"BadMesh",
         [] {
             // With three nodes, index 3 is one past the last.
             return MeshModel(MakeMesh(3, {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 3}));
         },
         "Mesh connectivity array contains one or more indices that are out-of-bounds. Must be greater than zero and "
         "less "
         "than the number of nodes."},
    };
    for (const Case& c : cases) {
        ModelData model = c.build();
        const ModelData before = model;
        Error error;
        model::BakeSdf(model, params, error);
        EXPECT_STREQ(error.GetMessage(), c.expected) << c.name;
        EXPECT_TRUE(model == before) << c.name;
    }

    // A tetrahedral model gets a grid of its boundary, negative inside, placed in model space.
    ModelData model = MeshModel(UnitTetrahedron());
    // An old grid with a translation is put in place first. The new one must replace it entirely
    // and, being built in model space, carry no placement.
    model.sdf = UnitGrid();
    model.sdf->translation = V{1, 2, 3};
    Error error;
    model::BakeSdf(model, params, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ASSERT_TRUE(model.sdf.has_value());
    EXPECT_FALSE(model.sdf->scale || model.sdf->rotation || model.sdf->translation);
    EXPECT_GE(model.sdf->dims[0], 2);
    // The smallest sample lies inside the solid and the largest outside, so the grid has to reach
    // beyond the surface on both sides.
    EXPECT_LT(*std::min_element(model.sdf->values.begin(), model.sdf->values.end()), 0.0f);
    EXPECT_GT(*std::max_element(model.sdf->values.begin(), model.sdf->values.end()), 0.0f);
    model::Validate(ModelDataView(model), error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
}

} // namespace
} // namespace tarvo::testing
