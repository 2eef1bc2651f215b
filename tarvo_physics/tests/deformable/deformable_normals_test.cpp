/*
 * Checks the unit normals of tetrahedron faces and triangles, then the normals stored per contact
 * sample on a body's boundary. The first test hands node positions straight to the two geometric
 * functions. The others use a fixture: Add queues collision records, the tests edit the
 * displacement arrays and root transform in place, and Run fills sampleNormals from the face's
 * normal, the root rotation and the collider's rotation. Run's flag picks the current or the
 * stage-start shape and collider rotations. Records stay in the fixture between runs, so a second
 * Run recomputes the same ones.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "utils/log_capture.h"

#include "deformable/tarvo_deformable_normals.h"

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;
using Rows = NdArray<Simd<float, 4>, 3>;

// A tolerance of 0.0f makes this an exact comparison, as the zero-area cases need. A NaN component
// fails at any tolerance.
void ExpectNear(const Vec3& a, const Vec3& b, float tolerance = 1e-6f) {
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(a[i], b[i], tolerance) << "component " << i;
    }
}

// Rotation by rows, applied to column vectors: a quarter turn takes (x, y, z) to (-y, x, z). The
// entries not written here rely on r{} being zero.
Rows AboutZ(float angle) {
    Rows r{};
    r[0][0] = std::cos(angle);
    r[0][1] = -std::sin(angle);
    r[1][0] = std::sin(angle);
    r[1][1] = std::cos(angle);
    r[2][2] = 1.0f;
    return r;
}

TEST(DeformableNormalsTest, ElementNormalsPointOutward) {
    // The expected values fix the face numbering: face f leaves out node 3 - f. Face 0 holds nodes
    // 0, 1 and 2 with node 3 above it, so outward is -z; face 3 leaves out the origin and points
    // along (1, 1, 1).
    const NdArray<Vec3, 4> unit{Vec3{0, 0, 0}, Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}};
    const float c = 0.57735f;
    const Vec3 expected[4] = {{0, 0, -1}, {0, -1, 0}, {-1, 0, 0}, {c, c, c}};
    for (int face = 0; face < 4; ++face) {
        SCOPED_TRACE(face);
        ExpectNear(deformable::TetrahedronFaceNormal(unit, face), expected[face], 1e-5f);
    }
    // A stretched tetrahedron: face 3's normal follows the deformed face, not the reference one.
    const NdArray<Vec3, 4> stretched{Vec3{0, 0, 0}, Vec3{2, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}};
    // Face 3 now lies in the plane x/2 + y + z = 1, whose normal is along (1, 2, 2) with length 3.
    const float l = std::sqrt(1.0f + 4.0f + 4.0f);
    ExpectNear(deformable::TetrahedronFaceNormal(stretched, 3), {1.0f / l, 2.0f / l, 2.0f / l});
    // Flattened into the xy-plane (det F = 0): face 0 keeps its finite normal, and a face with
    // no area gives zero.
    const NdArray<Vec3, 4> flat{Vec3{0, 0, 0}, Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{1, 1, 0}};
    // Node 3 lies in the plane of face 0 here, so it cannot tell which side is outward; the sign
    // has to come from the node order.
    ExpectNear(deformable::TetrahedronFaceNormal(flat, 0), {0, 0, -1});
    // All four nodes lie on the x axis, so the edge cross products vanish and dividing by their
    // length would give NaN.
    const NdArray<Vec3, 4> collapsed{Vec3{0, 0, 0}, Vec3{1, 0, 0}, Vec3{2, 0, 0}, Vec3{3, 0, 0}};
    for (int face = 0; face < 4; ++face) {
        const Vec3 n = deformable::TetrahedronFaceNormal(collapsed, face);
        EXPECT_TRUE(std::isfinite(n[0]) && std::isfinite(n[1]) && std::isfinite(n[2]));
        ExpectNear(n, {0, 0, 0}, 0.0f);
    }

    ExpectNear(deformable::TriangleNormal({0, 0, 0}, {1, 0, 0}, {0, 1, 0}), {0, 0, 1});
    // Swapping the last two vertices reverses the winding and so flips the normal.
    ExpectNear(deformable::TriangleNormal({0, 0, 0}, {0, 1, 0}, {1, 0, 0}), {0, 0, -1});
    ExpectNear(deformable::TriangleNormal({0, 0, 0}, {1, 0, 0}, {2, 0, 0}), {0, 0, 0}, 0.0f);
}

// One tetrahedron's boundary with three points a face, touched by two collisions.
class DeformableCollisionNormalsTest : public testing::LogCaptureTest {
protected:
    void SetUp() override {
        testing::LogCaptureTest::SetUp();
        const Span<const Vec3> n(nodes_.data(), nodes_.size());
        const Span<const NdArray<int, 4>> t(tets_.data(), tets_.size());
        // The element must exist before the loop below, since the boundary faces are built from
        // volume_[0].
        volume_.emplace_back(0, n, t);
        FemDiscretization<TraceElement<3>> faces;
        for (int f = 0; f < 4; ++f) {
            faces.femElements.emplace_back(f, volume_[0], f);
        }
        boundary_.value = std::move(faces);
        current_.count = 12;
        // These are raw pointers into the fixture's vectors. Tests may write elements, but
        // resizing a vector would leave its pointer dangling.
        current_.data = currentU_.data();
        stageStart_.count = 12;
        stageStart_.data = stageStartU_.data();
    }

    // A rotation list holds either one entry shared by the samples or one entry per sample; the
    // tests use both forms.
    ActiveCollision& Add(std::vector<int> samples, std::vector<Rows> rotations, std::vector<Rows> stageStart) {
        ActiveCollision& c = collisions_.value.emplace_back();
        for (int s : samples) {
            c.result.sampleIndices.push_back(s);
        }
        for (const Rows& r : rotations) {
            c.result.colliderRotations.push_back(r);
        }
        for (const Rows& r : stageStart) {
            c.result.stageStartColliderRotations.push_back(r);
        }
        return c;
    }

    void Run(bool explicitNormals) {
        deformable::SetupActiveCollisionNormals<ContactType::Async>(explicitNormals, boundary_, current_, stageStart_,
                                                                    root_, collisions_);
    }

    std::vector<Vec3> nodes_{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    std::vector<NdArray<int, 4>> tets_{{0, 1, 2, 3}};
    std::vector<tetrahedral::Pk3DElement<1, 1>> volume_;
    CFemBoundaryDiscretization boundary_;
    // Three values a node, at index 3 * node + axis, so 12 for four nodes. Zeros mean the rest
    // shape.
    std::vector<float> currentU_ = std::vector<float>(12, 0.0f);
    std::vector<float> stageStartU_ = std::vector<float>(12, 0.0f);
    CFinalDisplacementRef<TimeStep::Current> current_;
    CFinalDisplacementRef<TimeStep::StageStart> stageStart_;
    CRootTransform root_;
    CActiveCollisions<ContactType::Async, TimeStep::Current> collisions_;
};

TEST_F(DeformableCollisionNormalsTest, NormalsFollowTheFaceAndTheRotations) {
    const Rows identity = AboutZ(0.0f);
    const Rows quarter = AboutZ(float(M_PI / 2));
    // Face 3 (samples 9 to 11) and face 0 (samples 0 to 2), the same face again not adjacent.
    Add({9, 0, 10}, {identity}, {identity});
    Add({9, 9}, {identity, quarter}, {identity, identity});
    // With no samples there is nothing to compute, and the 7s show that Run leaves such a record
    // alone instead of clearing it.
    ActiveCollision& untouched = Add({}, {identity}, {identity});
    untouched.result.sampleNormals.push_back({7, 7, 7});
    Run(false);
    const float c = 0.57735f;
    // Sample s lies on face s / 3, so 9 and 10 give face 3 and 0 gives face 0. A normal carried
    // over from the preceding sample would fail here.
    const DynamicArray<Vec3>& first = collisions_.value[0].result.sampleNormals;
    ASSERT_EQ(first.size(), 3u);
    ExpectNear(first[0], {c, c, c}, 1e-5f);
    ExpectNear(first[1], {0, 0, -1});
    ExpectNear(first[2], {c, c, c}, 1e-5f);
    // One rotation per sample: the second sample's collider is turned by a quarter about z.
    const DynamicArray<Vec3>& second = collisions_.value[1].result.sampleNormals;
    ExpectNear(second[0], {c, c, c}, 1e-5f);
    ExpectNear(second[1], {-c, c, c}, 1e-5f);
    ASSERT_EQ(untouched.result.sampleNormals.size(), 1u);
    EXPECT_EQ(untouched.result.sampleNormals[0][0], 7.0f);

    // The root rotation turns the local normal to world axes before the collider's rotation.
    const float s = std::sqrt(0.5f);
    // A quarter turn about z, with w last. It takes (c, c, c) to (-c, c, c) and leaves (0, 0, -1)
    // alone. Sample 0 would still read (c, c, c) if the second run appended normals instead of
    // replacing them.
    root_.worldFromLocal.rotation = {0.0f, 0.0f, s, s};
    Run(false);
    ExpectNear(collisions_.value[0].result.sampleNormals[1], {0, 0, -1}, 1e-6f);
    ExpectNear(collisions_.value[0].result.sampleNormals[0], {-c, c, c}, 1e-5f);
}

TEST_F(DeformableCollisionNormalsTest, ExplicitNormalsTakeTheStageStartShapeAndRotations) {
    const Rows identity = AboutZ(0.0f);
    Add({9}, {AboutZ(1.0f)}, {identity});
    // At the stage start node 1 sat at x = 2; now the body is back at rest.
    stageStartU_[3] = 1.0f;
    // The stage-start root rotation is not read.
    root_.worldFromLocalStageStart.rotation = {0.0f, 0.0f, 1.0f, 0.0f};
    // The expected (1, 2, 2) / 3 is the stretched shape's normal, unturned. Reading the current
    // collider rotation would turn it by one radian, and the stage-start root's half turn would
    // negate x and y.
    Run(true);
    const float l = 3.0f;
    ExpectNear(collisions_.value[0].result.sampleNormals[0], {1.0f / l, 2.0f / l, 2.0f / l});
    Run(false);
    const Vec3 rest{0.57735f, 0.57735f, 0.57735f};
    const Rows turn = AboutZ(1.0f);
    // The turn by one radian written out: x is 0.57735 * (0.5403 - 0.8415), about -0.174, and y is
    // about 0.798.
    const Vec3 expected{turn[0][0] * rest[0] + turn[0][1] * rest[1], turn[1][0] * rest[0] + turn[1][1] * rest[1],
                        rest[2]};
    ExpectNear(collisions_.value[0].result.sampleNormals[0], expected, 1e-5f);
}

} // namespace
} // namespace tarvo
