// The SDF collider's query where it reads a thin part's faces gives exactly the contacts reading
// the faces for every point of the marked cells gives: the points the grid's nodes put beyond the
// threshold, or outside the mesh, are spared all or part of their search, never a contact.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "tarvo_core/contact/contact_utils.h"
#include "tarvo_core/geometry/grid_sdf.h"
#include "tarvo_core/geometry/triangular_mesh.h"

#include "contact/tarvo_contact.h"
#include "contact/tarvo_thin_parts.h"
#include "rigid/tarvo_rigid_creation.h"
#include "testing/furniture_meshes.h"

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;

struct Found {
    DynamicArray<int> indices;
    DynamicArray<Vec3> positions;
    SdfInfo info;
    bool unit = false;
};

// Every point the marked cells cover through the faces, the others through the grid.
Found ReadingEveryMarkedPoint(Span<const Vec3> points, const GridSdf& grid, const CSdfSideMesh& sides,
                              const ContactDetectionParams& params, const TransformRT& pose) {
    // Covers is asked in the collider's frame, while both queries below take the untouched world
    // points and the pose. The local point therefore only decides which query a point goes to and
    // never enters the contacts themselves.
    const Quaternion toCollider = pose.rotation.Conjugate();
    // near and far remember the original number of each point handed to the two queries. They are
    // filled in point order, so both ascend and share no number, which the merge below relies on.
    std::vector<int> near;
    std::vector<int> far;
    std::vector<Vec3> nearPoints;
    std::vector<Vec3> farPoints;
    for (size_t i = 0; i < points.size(); ++i) {
        const Vec3& p = points[i];
        const Vec3 local =
            toCollider.Rotate({p[0] - pose.translation[0], p[1] - pose.translation[1], p[2] - pose.translation[2]});
        (sides.faceReads.Covers(local) ? near : far).push_back(int(i));
        (sides.faceReads.Covers(local) ? nearPoints : farPoints).push_back(p);
    }
    Found faces;
    Found cells;
    // The indices that come back count within nearPoints, and those of the grid query within
    // farPoints; near and far turn them into numbers of the whole list.
    FindPointContactsT<MeshColliderBvh<Aabb>>(Span<const Vec3>(nearPoints), sides.collider.get(), params, pose,
                                              faces.indices, faces.positions, faces.info, faces.unit);
    grid.FindPointContacts(Span<const Vec3>(farPoints), pose, params, cells.indices, cells.positions, cells.info,
                           cells.unit);
    Found out;
    size_t a = 0;
    size_t b = 0;
    const auto take = [&](const Found& from, size_t k, int index) {
        out.indices.push_back(index);
        out.positions.push_back(from.positions[k]);
        out.info.distances.push_back(from.info.distances[k]);
        out.info.gradients.push_back(from.info.gradients[k]);
    };
    // Merges the two results by original point number, since the test compares entry by entry and
    // order counts. With near = {0, 3} and far = {1, 2}, a face contact at index 1 is point 3 and
    // a grid contact at index 0 is point 1, so point 1 is taken first. The -1 marks a list that
    // has run out.
    while (a < faces.indices.size() || b < cells.indices.size()) {
        const int fromFace = a < faces.indices.size() ? near[size_t(faces.indices[a])] : -1;
        const int fromCell = b < cells.indices.size() ? far[size_t(cells.indices[b])] : -1;
        if (fromCell < 0 || (fromFace >= 0 && fromFace < fromCell)) {
            take(faces, a++, fromFace);
        } else {
            take(cells, b++, fromCell);
        }
    }
    // True when the grid gave no contact, which includes a result with no contacts at all; one
    // contact from the grid is enough to clear it.
    out.unit = cells.indices.empty();
    return out;
}

// Compares stricter than ==: 0 and -0 count as different, so a result reached by another order of
// arithmetic shows up even when its value is equal.
bool SameBits(const Vec3& a, const Vec3& b) {
    return std::memcmp(&a, &b, sizeof(Vec3)) == 0;
}

// For each piece of furniture, builds the grid and the marked cells once, then runs both queries
// over the same points, poses and thresholds and demands equal bits. No tolerance is allowed.
TEST(SdfFaceReads, GiveTheContactsOfReadingEveryMarkedPoint) {
    const float padding = 0.001f;
    for (const testing::Furniture& piece :
         {testing::Table(), testing::Bookshelf(), testing::Cup(), testing::Tray(), testing::HollowBox()}) {
        SCOPED_TRACE(piece.name);
        std::vector<Vec3> nodes;
        for (size_t i = 0; i + 2 < piece.mesh.coordinates.size(); i += 3) {
            nodes.push_back({piece.mesh.coordinates[i], piece.mesh.coordinates[i + 1], piece.mesh.coordinates[i + 2]});
        }
        std::vector<NdArray<int, 3>> triangles;
        for (size_t i = 0; i + 2 < piece.mesh.triangles.size(); i += 3) {
            triangles.push_back({piece.mesh.triangles[i], piece.mesh.triangles[i + 1], piece.mesh.triangles[i + 2]});
        }
        // The grid and the face collider share this one mesh, so both queries measure the same
        // surface.
        const auto mesh =
            std::make_shared<const TriangularMesh>(Span<const Vec3>(nodes), Span<const NdArray<int, 3>>(triangles));
        Error error;
        const GridSdf grid(mesh, rigid::ColliderGridParams(*mesh, GridSdfParams{}, padding), error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        CSdfSideMesh sides;
        sides.collider = std::make_unique<MeshColliderBvh<Aabb>>(mesh);
        sides.collider->Build(false);
        GridCells cells;
        for (int k = 0; k < 3; ++k) {
            cells.origin[k] = grid.GetGrid()->GetBounds().min[k];
            // Dims counts nodes, and n nodes along an axis bound n - 1 cells. Origin, count and
            // size must be the grid's own, for the marks are made per cell of this layout.
            cells.count[k] = grid.GetGrid()->GetDims()[k] - 1;
            cells.size[k] = grid.GetGrid()->GetSpacing()[k];
        }
        sides.faceReads = ThinPartsOf(*sides.collider, cells, padding).reads;
        // Without marked cells no point would go to the faces, and the comparison would only set
        // the grid against itself.
        ASSERT_FALSE(sides.faceReads.marked.empty());

        // Points about the surface (within a centimetre of a random point of a random face) and
        // through the whole box, for a collider in place and one turned and moved.
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        std::uniform_real_distribution<float> offset(-0.01f, 0.01f);
        const Aabb& box = mesh->GetAabb();
        std::vector<Vec3> local;
        for (int n = 0; n < 6000; ++n) {
            const NdArray<int, 3>& t = triangles[size_t(rng() % triangles.size())];
            float u = unit(rng);
            float v = unit(rng);
            // Folds the unit square onto the triangle so that the samples stay on the face and
            // spread evenly: u = 0.8, v = 0.6 becomes 0.2 and 0.4.
            if (u + v > 1.0f) {
                u = 1.0f - u;
                v = 1.0f - v;
            }
            Vec3 p;
            for (int k = 0; k < 3; ++k) {
                const float x = nodes[size_t(t[0])][k] + u * (nodes[size_t(t[1])][k] - nodes[size_t(t[0])][k]) +
                                v * (nodes[size_t(t[2])][k] - nodes[size_t(t[0])][k]);
                // The samples come in turns of three: within 1 mm of the face point on each axis,
                // within 1 cm on each axis, and anywhere in the box grown by 2 cm on every side.
                // That gives 2000 of each.
                p[k] = n % 3 == 2 ? box.min[k] - 0.02f + unit(rng) * (box.max[k] - box.min[k] + 0.04f)
                                  : x + (n % 3 == 0 ? 0.1f : 1.0f) * offset(rng);
            }
            local.push_back(p);
        }
        const float s = std::sin(0.35f);
        const TransformRT turned{{0.3f * s, -0.5f * s, std::sqrt(1.0f - 0.34f * s * s) * s, std::cos(0.35f)},
                                 {1.5f, -2.0f, 0.25f}};
        for (const TransformRT& pose : {TransformRT{}, turned}) {
            std::vector<Vec3> points;
            for (const Vec3& p : local) {
                points.push_back(pose.TransformPoint(p));
            }
            // The middle threshold is the padding the grid and the marks were made with; the last
            // is ten times that, as large as the widest offset of the surface samples.
            for (const float threshold : {0.0f, padding, 0.01f}) {
                SCOPED_TRACE(threshold);
                const ContactDetectionParams params{threshold, true};
                const Found expected = ReadingEveryMarkedPoint(Span<const Vec3>(points), grid, sides, params, pose);
                Found got;
                FindSdfPointContacts(Span<const Vec3>(points), grid, &sides, params, pose, got.indices, got.positions,
                                     got.info, got.unit);
                // Keeps the comparison from passing on empty or nearly empty results.
                EXPECT_GT(expected.indices.size(), 100u);
                // Must stop the test here, because the loop below reads both results at the same
                // k.
                ASSERT_EQ(got.indices.size(), expected.indices.size());
                EXPECT_EQ(got.unit, expected.unit);
                // Counted over the whole result, so a mismatch gives one failure with its extent
                // and not one for each contact.
                int different = 0;
                for (size_t k = 0; k < got.indices.size(); ++k) {
                    const bool same =
                        got.indices[k] == expected.indices[k] && SameBits(got.positions[k], expected.positions[k]) &&
                        std::memcmp(&got.info.distances[k], &expected.info.distances[k], sizeof(float)) == 0 &&
                        SameBits(got.info.gradients[k], expected.info.gradients[k]);
                    different += same ? 0 : 1;
                }
                EXPECT_EQ(different, 0);
            }
        }
    }
}

} // namespace
} // namespace tarvo
