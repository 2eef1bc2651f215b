/*
 * Deforms a rod's visual mesh from the rod's pose and checks the resulting vertices, their
 * Jacobian, and the bounds, contact samples and actor query built on them. SkinnedRod keeps the
 * rest nodes, mesh, embedding and polyline together; a test changes its pose, directly or through
 * Moved, then reads vertices from Deformed or derivatives from Jacobian. A pose holds four entries
 * a node, three displacements and then a twist, and entry 4 * i + 3 turns the frame axis of
 * element i. The derivative tests step the pose both ways with Moved, difference the results, and
 * compare them with the sparse rows spread out over the dofs. A Jacobian belongs to the pose it
 * was taken at, so the pose must be set first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <variant>
#include <vector>

#include "testing/context_fixtures.h"
#include "geometry/model_test_fixtures.h"
#include "tarvo_core/contact/contact_jac.h"
#include "tarvo_core/geometry/triangular_mesh.h"
#include "tarvo_core/geometry/vec3_ops.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_rod_params.h"
#include "tarvo_physics/tarvo_scene.h"

#include "shape/tarvo_shape.h"
#include "deformable/tarvo_deformable_contact_jacobians.h"
#include "rod/tarvo_rod.h"
#include "rod/tarvo_rod_actor.h"
#include "rod/tarvo_rod_skinning.h"
#include "scene/tarvo_scene_impl.h"

namespace tarvo {
namespace {

// The tags of a rod whose contact goes through its tube.
constexpr entt::get_t<TagRodActor, TagUseVisualMeshContact> kTube{};

using vec3::Vec3;

// A rod with its visual mesh embedded, and a pose to deform it with.
struct SkinnedRod {
    std::vector<Vec3> nodes;
    // One axis an element, not a node: n - 1 for an open rod of n nodes, n for a closed one.
    // Finish reads that many, so a shorter list would be read past its end.
    std::vector<Vec3> axes;
    std::vector<int> connectivity;
    bool closed = false;
    std::shared_ptr<const TriangularMesh> mesh;
    std::shared_ptr<const RodVisualMeshEmbeddingData> embedding;
    CPolylineMesh polyline;
    CRodPose<TimeStep::Current> pose;

    // From explicit vertices and skinning; the mesh's triangles only make it valid.
    SkinnedRod(std::vector<Vec3> rodNodes, std::vector<Vec3> frameAxes, bool closedLoop,
               const std::vector<Vec3>& vertices, SkinningData skinning)
        : nodes(std::move(rodNodes)), axes(std::move(frameAxes)), closed(closedLoop) {
        std::vector<NdArray<int, 3>> triangles;
        // Vertices are grouped three at a time in order, and what is left over belongs to no
        // triangle. Four vertices give the single triangle 0, 1, 2 with vertex 3 unreferenced; one
        // vertex gives no triangle. Skinning works on vertices, so those outside a triangle are
        // still deformed and checked.
        for (int v = 0; v + 2 < int(vertices.size()); v += 3) {
            triangles.push_back({v, v + 1, v + 2});
        }
        mesh = std::make_shared<TriangularMesh>(Span<const Vec3>(vertices.data(), vertices.size()),
                                                Span<const NdArray<int, 3>>(triangles.data(), triangles.size()));
        // The members are passed, not the constructor's parameters, which the initializer list has
        // already moved from.
        embedding = ComputeRodVisualMeshEmbedding(nodes, axes, *mesh, std::move(skinning), closed);
        Finish();
    }
    // From the shape of a tube model around the nodes.
    SkinnedRod(const std::vector<Vec3>& rodNodes, float radius, int segments, bool closedLoop) : closed(closedLoop) {
        context.reset(CreateContext(0));
        Error error;
        const ModelData model =
            experimental::GenerateTubularRodModelData(rodNodes, {}, radius, segments, closed, error);
        // A constructor cannot use the ASSERT macros, because they return from the function they
        // stand in. A failure is therefore recorded here and construction goes on.
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        const ShapeHandle handle = context->CreateModelShape(model, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        shape = std::dynamic_pointer_cast<const PolylineShape>(testing::Impl(context).GetShapeSharedPtr(handle));
        // Nodes and axes are read back from the shape, not taken from rodNodes, so that the rest
        // state used for the polyline and the pose is the one stored beside the embedding.
        nodes.assign(shape->GetNodes().begin(), shape->GetNodes().end());
        axes.assign(shape->GetFrameAxes().begin(), shape->GetFrameAxes().end());
        mesh = shape->GetVisualMesh();
        embedding = shape->GetRodVisualEmbedding();
        Finish();
    }

    // Builds the connectivity, the polyline and the rest pose from nodes, axes and closed, so both
    // constructors call it last. An open rod of n nodes has n - 1 elements; a closed one has n,
    // because its last node is joined back to the first.
    void Finish() {
        const int n = int(nodes.size());
        const int e = closed ? n : n - 1;
        for (int i = 0; i < e; ++i) {
            connectivity.push_back(i);
            // The remainder matters only for a closed rod: with 4 nodes, element 3 gets the pair
            // 3, 0. In an open rod i + 1 is at most n - 1, so nothing wraps.
            connectivity.push_back((i + 1) % n);
        }
        polyline = CPolylineMesh(Span<const Vec3>(nodes.data(), nodes.size()),
                                 Span<const int>(connectivity.data(), connectivity.size()), closed);
        pose = CRodPose<TimeStep::Current>(n, closed);
        for (int i = 0; i < e; ++i) {
            pose.value.frameAxes[size_t(i)] = axes[size_t(i)];
        }
    }

    int NumVertices() const { return int(mesh->GetCoordinates().size()); }
    CVisualMesh Visual() const { return CVisualMesh(mesh, nullptr); }

    std::vector<float> Deformed(const RodPoseContainer& p) const {
        // Filled beforehand with a value that no test expects, so an entry that the deformation
        // leaves unwritten shows up. The test without influences depends on this: it asks for
        // exact zeros, which must then have been written.
        std::vector<float> out(3 * size_t(NumVertices()), -7.0f);
        const auto& reference = mesh->GetCoordinates();
        rod::ComputeDeformedVisualNodes(Span<const Vec3>(reference.data(), reference.size()), *embedding, polyline, p,
                                        Span<float>(out.data(), out.size()));
        return out;
    }
    std::vector<float> Deformed() const { return Deformed(pose); }
    Vec3 Vertex(const std::vector<float>& positions, int v) const {
        return {positions[3 * size_t(v)], positions[3 * size_t(v) + 1], positions[3 * size_t(v) + 2]};
    }

    // The pose moved by delta on the rotation manifold: axes carried to their new tangents and
    // turned by the twist entries.
    CRodPose<TimeStep::Current> Moved(const CRodPose<TimeStep::Current>& from, const std::vector<float>& delta) const {
        CRodPose<TimeStep::Current> out(int(nodes.size()), closed);
        // delta must have as many entries as the displacements of from, four a node. from itself
        // is not changed, so a caller can step in both directions from one pose. Displacements and
        // axes are updated in one call because moving a node also turns the tangents of its
        // elements, and an axis left behind would no longer fit its tangent.
        const int rows = from.value.displacements.Rows();
        rod::ApplyLieDeltaToPose(Span<const Vec3>(nodes.data(), nodes.size()),
                                 ConstDenseVectorViewOf<float>(from.value.displacements.Data(), rows),
                                 Span<const Vec3>(from.value.frameAxes.data(), from.value.frameAxes.size()),
                                 ConstDenseVectorViewOf<float>(delta.data(), rows),
                                 DenseVectorViewOf<float>(out.value.displacements.Data(), rows),
                                 Span<Vec3>(out.value.frameAxes.data(), out.value.frameAxes.size()));
        return out;
    }

    CRodSkinningData Jacobian() const {
        CRodSkinningData skinning;
        const CVisualMesh visual = Visual();
        const CRodVisualMeshEmbedding component{embedding};
        // The first call is given no pose, so what it sets up depends on the mesh, the embedding
        // and the polyline alone. The second fills in the values at the current pose and needs
        // that layout, so the order is fixed. A result taken before pose changes does not follow
        // it.
        rod::InitializeRodSkinningJacobian(visual, component, polyline, skinning);
        rod::ResolveRodSkinningJacobian(visual, component, polyline, pose, skinning);
        return skinning;
    }

    // Set only by the tube constructor. Members are destroyed in reverse order of declaration, so
    // shape lets go of its reference before the context that created it goes away.
    testing::ContextPtr context;
    std::shared_ptr<const PolylineShape> shape;
};

// Row v occupies the entries from rowOffsets[v] up to, but not including, rowOffsets[v + 1]. The
// offsets therefore number one more than the vertices, and two equal neighbours mean an empty row.
std::vector<int32_t> RowColumns(const CRodSkinningData& s, int v) {
    return std::vector<int32_t>(s.columns.begin() + s.rowOffsets[size_t(v)],
                                s.columns.begin() + s.rowOffsets[size_t(v) + 1]);
}

// Two elements of length 1 along x, with midpoints at x = 0.5 and x = 1.5. The expected numbers in
// the tests below are measured from these midpoints.
const std::vector<Vec3> kLine = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
const std::vector<Vec3> kLineAxes = {{0, 1, 0}, {0, 1, 0}};

TEST(RodSkinning, AStraightTubeAtRestReproducesItsVertices) {
    for (const bool closed : {false, true}) {
        SCOPED_TRACE(closed);
        const std::vector<Vec3> open = {{0, 0, 0}, {0.25f, 0, 0}, {0.5f, 0, 0}, {0.75f, 0, 0}, {1, 0, 0}};
        const std::vector<Vec3> loop = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
        const SkinnedRod rod(closed ? loop : open, 0.02f, 8, closed);
        // Deformed dereferences the embedding, so a null one has to end the test here.
        ASSERT_NE(rod.embedding, nullptr);
        const std::vector<float> deformed = rod.Deformed();
        const auto& reference = rod.mesh->GetCoordinates();
        for (int v = 0; v < rod.NumVertices(); ++v) {
            for (int k = 0; k < 3; ++k) {
                // With zero displacements and the rest axes each influence maps a vertex to
                // itself, and weights that sum to one then give the vertex back. The corners of
                // the square loop are held to the same tolerance as the straight line.
                EXPECT_NEAR(deformed[3 * size_t(v) + size_t(k)], reference[size_t(v)][k], 1e-6f) << v;
            }
        }
    }
}

TEST(RodSkinning, StretchingAnElementDoublesOnlyTheAxialOffsetsOfItsVertices) {
    // Vertex 0 on element 0, vertex 1 on element 1 (around x = 1.5), vertex 2 on element 0 again.
    SkinnedRod rod(kLine, kLineAxes, false, {{0.75f, 0.1f, 0.2f}, {1.5f, -0.3f, 0}, {0.25f, 0, -0.4f}},
                   testing::MakeSkinning(1, {0, 1, 0}, {1, 1, 1}));
    // Node 1 moves by one rest length and node 2 with it: element 0 doubles, element 1 only
    // translates.
    rod.pose.value.displacements[4] = 1.0f;
    // Entries 4 and 8 are the x displacements of nodes 1 and 2. Writing them without Moved is
    // enough because both tangents still point along x, so the frame axes remain perpendicular to
    // them.
    rod.pose.value.displacements[8] = 1.0f;
    const std::vector<float> deformed = rod.Deformed();
    // Element 0 now runs from x = 0 to x = 2, so its midpoint went from 0.5 to 1. Vertex 0 lay
    // 0.25 beyond the old midpoint and must lie 0.5 beyond the new one; vertex 2 goes from -0.25
    // to -0.5. Offsets across the rod keep their length.
    const Vec3 midpoint0{1.0f, 0, 0};
    const Vec3 p0 = vec3::Sub(rod.Vertex(deformed, 0), midpoint0);
    const Vec3 p2 = vec3::Sub(rod.Vertex(deformed, 2), midpoint0);
    EXPECT_NEAR(p0[0], 2 * 0.25f, 1e-6f);
    EXPECT_NEAR(p0[1], 0.1f, 1e-6f);
    EXPECT_NEAR(p0[2], 0.2f, 1e-6f);
    EXPECT_NEAR(p2[0], 2 * -0.25f, 1e-6f);
    EXPECT_NEAR(p2[2], -0.4f, 1e-6f);
    // Element 1 only translated.
    const Vec3 p1 = rod.Vertex(deformed, 1);
    EXPECT_NEAR(p1[0], 2.5f, 1e-6f);
    EXPECT_NEAR(p1[1], -0.3f, 1e-6f);
}

TEST(RodSkinning, TwistingAnElementMovesOnlyItsOwnVertices) {
    const std::vector<Vec3> nodes = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}};
    const std::vector<Vec3> axes = {{0, 1, 0}, {0, 1, 0}, {0, 1, 0}};
    SkinnedRod rod(nodes, axes, false, {{0.5f, 0.2f, 0}, {1.5f, 0.2f, 0.1f}, {2.5f, 0, 0.2f}, {1.2f, 0, -0.1f}},
                   testing::MakeSkinning(1, {0, 1, 2, 1}, {1, 1, 1, 1}));
    const std::vector<float> rest = rod.Deformed();
    std::vector<float> delta(16, 0.0f);
    // Entry 7 is the twist of node 1, which turns element 1 by 0.3 radians. Vertices 1 and 3 are
    // skinned to that element alone, vertices 0 and 2 to its neighbours.
    delta[4 * 1 + 3] = 0.3f;
    const auto twisted = rod.Moved(rod.pose, delta);
    const std::vector<float> moved = rod.Deformed(twisted);
    for (const int v : {0, 2}) {
        for (int k = 0; k < 3; ++k) {
            // Compared exactly, since nothing that these vertices depend on has changed; even a
            // rounding difference would mean that the twist reached a neighbouring element.
            EXPECT_EQ(moved[3 * size_t(v) + size_t(k)], rest[3 * size_t(v) + size_t(k)]) << v;
        }
    }
    for (const int v : {1, 3}) {
        // A point at distance r from the axis moves by the chord 2 * r * sin(0.15). Vertex 3, the
        // nearer one at r = 0.1, moves by about 0.030, and vertex 1 at r = 0.224 by about 0.067,
        // so both pass the bound of 0.02.
        EXPECT_GT(vec3::Length(vec3::Sub(rod.Vertex(moved, v), rod.Vertex(rest, v))), 0.02f) << v;
        // Turned about the rod's axis: the distance to it stays.
        const Vec3 p = rod.Vertex(moved, v);
        const Vec3 q = rod.Vertex(rest, v);
        EXPECT_NEAR(std::hypot(p[1], p[2]), std::hypot(q[1], q[2]), 1e-6f);
        EXPECT_NEAR(p[0], q[0], 1e-6f);
    }
    // The twist entry of the element's second node is zero for its vertices.
    const CRodSkinningData skinning = rod.Jacobian();
    const std::vector<int32_t> columns = RowColumns(skinning, 1);
    ASSERT_EQ(columns, (std::vector<int32_t>{4, 5, 6, 7, 8, 9, 10, 11}));
    const auto& twistOfNextNode = skinning.values[size_t(skinning.rowOffsets[1] + 7)];
    EXPECT_EQ(vec3::Length(twistOfNextNode), 0.0f);
    // Offset 3 in the row is column 7, the twist of node 1. Its derivative has the length of the
    // vertex's distance from the axis, about 0.224 here.
    EXPECT_GT(vec3::Length(skinning.values[size_t(skinning.rowOffsets[1] + 3)]), 0.1f);
}

TEST(RodSkinning, RowsHoldWholeNodeBlocksInNodeOrder) {
    struct Case {
        const char* name;
        std::vector<Vec3> nodes;
        bool closed;
        int weightsPerNode;
        std::vector<int32_t> indices;
        // Expected columns, one list for each mesh vertex. The mesh has a single vertex here, so
        // each case has one list, and the case without influences has one empty list, not none.
        std::vector<std::vector<int32_t>> rows;
    };
    const std::vector<Vec3> square = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    const std::vector<Case> cases = {
        {"one element", kLine, false, 1, {1}, {{4, 5, 6, 7, 8, 9, 10, 11}}},
        // Adjacent influences share node 1's block: 12 entries, not 16.
        {"adjacent influences", kLine, false, 2, {1, 0}, {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}},
        {"the same element twice", kLine, false, 2, {0, 0}, {{0, 1, 2, 3, 4, 5, 6, 7}}},
        // The element that closes the loop: node 0's block first, node 3's last.
        {"closing element", square, true, 1, {3}, {{0, 1, 2, 3, 12, 13, 14, 15}}},
        {"no influences", kLine, false, 0, {}, {{}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The z axis is perpendicular to both the line along x and the square in the xy plane, so
        // one axis serves as the frame of each element in these cases.
        std::vector<Vec3> axes(c.closed ? c.nodes.size() : c.nodes.size() - 1, Vec3{0, 0, 1});
        SkinningData skinning;
        skinning.weightsPerNode = c.weightsPerNode;
        for (const int32_t index : c.indices) {
            skinning.indices.push_back(index);
            // Equal shares that sum to one: two influences get 0.5 each, also when both name the
            // same element, whose columns must still appear only once.
            skinning.weights.push_back(1.0f / float(std::max(c.weightsPerNode, 1)));
        }
        const SkinnedRod rod(c.nodes, axes, c.closed, {{0.5f, 0.1f, 0.2f}}, std::move(skinning));
        const CRodSkinningData jacobian = rod.Jacobian();
        // The column count covers the whole rod, whatever the row touches: 12 for the three-node
        // line, even where the row holds 8 entries or none.
        EXPECT_EQ(jacobian.numColumns, 4 * int(c.nodes.size()));
        ASSERT_EQ(jacobian.rowOffsets.size(), c.rows.size() + 1);
        for (size_t v = 0; v < c.rows.size(); ++v) {
            EXPECT_EQ(RowColumns(jacobian, int(v)), c.rows[v]);
        }
        EXPECT_EQ(jacobian.values.size(), jacobian.columns.size());
    }
}

TEST(RodSkinning, NoInfluencesGiveZeroVerticesAndEmptyRows) {
    SkinningData skinning;
    skinning.weightsPerNode = 0;
    SkinnedRod rod(kLine, kLineAxes, false, {{0.5f, 0.1f, 0}, {1.5f, 0, 0.3f}, {1, 1, 1}}, std::move(skinning));
    // Moving node 0 shows that the zeros do not come from an undeformed rod. A vertex without
    // influences is an empty sum, so it lands at the origin and does not keep its reference
    // position.
    rod.pose.value.displacements[0] = 0.5f;
    for (const float x : rod.Deformed()) {
        EXPECT_EQ(x, 0.0f);
    }
    const CRodSkinningData jacobian = rod.Jacobian();
    EXPECT_EQ(std::vector<int32_t>(jacobian.rowOffsets.begin(), jacobian.rowOffsets.end()),
              (std::vector<int32_t>{0, 0, 0, 0}));
    EXPECT_TRUE(jacobian.values.empty());
}

// The skinning Jacobian against central differences of the deformed vertices, the twist dofs
// differenced by turning their element's axis. Compared per vertex over all 4 N dofs.
TEST(RodSkinning, TheJacobianMatchesCentralDifferencesOfTheVertices) {
    struct Case {
        const char* name;
        std::vector<Vec3> nodes;
        bool closed;
    };
    const std::vector<Case> cases = {
        {"open curve", {{0, 0, 0}, {0.3f, 0.05f, 0}, {0.55f, 0.2f, 0.1f}, {0.7f, 0.45f, 0.15f}}, false},
        {"closed loop", {{0, 0, 0}, {0.4f, 0, 0.05f}, {0.45f, 0.35f, 0}, {0.05f, 0.4f, -0.05f}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SkinnedRod rod(c.nodes, 0.05f, 6, c.closed);
        const int n = int(c.nodes.size());
        // A deformed, twisted pose to differentiate at.
        std::vector<float> start(4 * size_t(n), 0.0f);
        for (int i = 0; i < 4 * n; ++i) {
            start[size_t(i)] = 0.03f * std::sin(1.7f * float(i) + 0.3f);
        }
        if (!c.closed) {
            // The last node of an open rod starts no element, so its twist has no axis to turn and
            // is left at zero. In a closed rod the same entry turns the element that closes the
            // loop, so it keeps its value.
            start[4 * size_t(n) - 1] = 0.0f;
        }
        rod.pose = rod.Moved(rod.pose, start);
        const CRodSkinningData jacobian = rod.Jacobian();

        const int numVertices = rod.NumVertices();
        // Both arrays start at zero and cover each vertex against all dofs, not just the stored
        // columns. A column missing from the sparse rows therefore stays zero in dense and counts
        // as an error wherever the difference is not zero.
        std::vector<float> dense(size_t(numVertices) * 3 * 4 * size_t(n), 0.0f);
        std::vector<float> differences(dense.size(), 0.0f);
        const auto at = [&](int v, int dof, int k) {
            // The order is vertex, then dof, then component. With n = 4, vertex 1, dof 2 and
            // component 1 give (1 * 16 + 2) * 3 + 1 = 55.
            return (size_t(v) * 4 * size_t(n) + size_t(dof)) * 3 + size_t(k);
        };
        for (int v = 0; v < numVertices; ++v) {
            for (int j = jacobian.rowOffsets[size_t(v)]; j < jacobian.rowOffsets[size_t(v) + 1]; ++j) {
                for (int k = 0; k < 3; ++k) {
                    dense[at(v, jacobian.columns[size_t(j)], k)] = jacobian.values[size_t(j)][k];
                }
            }
        }
        // The step balances two errors: the truncation of a central difference shrinks with h
        // squared, while rounding grows as h gets smaller. A rounding of 1e-7 in a position
        // becomes 5e-5 after division by 2 * h, well under the relative bound of 1e-3 for
        // derivatives near one.
        const float h = 1e-3f;
        for (int dof = 0; dof < 4 * n; ++dof) {
            std::vector<float> delta(4 * size_t(n), 0.0f);
            delta[size_t(dof)] = h;
            const std::vector<float> plus = rod.Deformed(rod.Moved(rod.pose, delta));
            delta[size_t(dof)] = -h;
            const std::vector<float> minus = rod.Deformed(rod.Moved(rod.pose, delta));
            for (int v = 0; v < numVertices; ++v) {
                for (int k = 0; k < 3; ++k) {
                    differences[at(v, dof, k)] =
                        (plus[3 * size_t(v) + size_t(k)] - minus[3 * size_t(v) + size_t(k)]) / (2 * h);
                }
            }
        }
        for (int v = 0; v < numVertices; ++v) {
            double error = 0.0;
            double norm = 0.0;
            for (int dof = 0; dof < 4 * n; ++dof) {
                for (int k = 0; k < 3; ++k) {
                    const double d = differences[at(v, dof, k)];
                    error += (dense[at(v, dof, k)] - d) * (dense[at(v, dof, k)] - d);
                    norm += d * d;
                }
            }
            // The bound is relative to the size of the vertex's whole derivative, so entries that
            // are zero or tiny need no tolerance of their own.
            EXPECT_LE(std::sqrt(error), 1e-3 * std::sqrt(norm)) << "vertex " << v;
        }
    }
}

TEST(RodSparseSkinningMap, RowsArePaddedToTheLongestRequestedRow) {
    // Vertex 0 on element 0 (8 entries), vertex 1 on elements 0 and 1 (12 entries).
    const SkinnedRod rod(kLine, kLineAxes, false, {{0.5f, 0.1f, 0}, {1, 0.2f, 0}, {1.5f, 0, 0.1f}},
                         testing::MakeSkinning(2, {0, 0, 0, 1, 1, 1}, {1, 0, 0.5f, 0.5f, 1, 0}));
    const CRodSkinningData skinning = rod.Jacobian();
    ASSERT_EQ(RowColumns(skinning, 0).size(), 8u);
    ASSERT_EQ(RowColumns(skinning, 1).size(), 12u);
    // The 100 is added to each column index, which the expected indices below include.
    dmap::DMapSparseSkinning map(0, 100, skinning);
    ContactJac slices[2];
    const std::vector<int> request = {0, 1};
    map.ComputeJacobianBlocks(Span<const int>(request.data(), request.size()), Span<ContactJac>(slices, 2));
    const ContactJac& jac = slices[0];
    ASSERT_EQ(jac.nContacts, 2);
    ASSERT_EQ(jac.valueColsPerRow, 12);
    ASSERT_EQ(jac.indicesPerRow, 12);
    EXPECT_EQ(slices[1].nContacts, 0);
    for (int r = 0; r < 2; ++r) {
        const int v = request[size_t(r)];
        const std::vector<int32_t> columns = RowColumns(skinning, v);
        for (int j = 0; j < 12; ++j) {
            // The requested rows have 8 and 12 entries, so both take 12 slots. For vertex 0, slots
            // 0 to 7 hold columns 0 to 7 as 100 to 107, and slots 8 to 11 repeat index 100 with
            // zero values. The repeated index stays within the rod's dofs, and the zeros add
            // nothing to a product.
            const bool stored = j < int(columns.size());
            EXPECT_EQ(jac.RowIndices(r)[j], (stored ? columns[size_t(j)] : columns[0]) + 100) << r << " " << j;
            for (int k = 0; k < 3; ++k) {
                const float expected = stored ? skinning.values[size_t(skinning.rowOffsets[size_t(v)] + j)][k] : 0.0f;
                EXPECT_EQ(jac.RowValues(r)[3 * j + k], expected) << r << " " << j;
            }
        }
    }
    // The first row's stored blocks are not all zero (the padding test means something).
    EXPECT_GT(std::abs(jac.RowValues(0)[0]), 0.1f);
}

// A rod made from a tube model reports its tube: nothing before the first step, then the tube
// carried along by the falling rod.
TEST(RodVisualNodeQueries, TheTubeFollowsTheRodAfterAStep) {
    const testing::ContextPtr context(CreateContext(0));
    Scene* scene = context->CreateScene("tube");
    scene->SetGravity({0.0f, -9.81f, 0.0f});
    std::vector<Vec3> line;
    for (int i = 0; i < 6; ++i) {
        line.push_back({0.2f * float(i), 0.0f, 0.0f});
    }
    Error error;
    const ModelData model = experimental::GenerateTubularRodModelData(line, {}, 0.02f, 8, false, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    experimental::RodActorParams params;
    params.name = "tube";
    params.hasGravity = true;
    params.shape = context->CreateModelShape(model, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    params.material.linearDensity = 0.1f;
    params.material.rotationalInertia = 1e-5f;
    params.material.axialStiffness = 1e4f;
    params.material.torsionalStiffness = 0.01f;
    params.material.flexuralStiffness = {0.01f, 0.01f};
    params.material.massDampingCoefficient = 0.0f;
    params.material.stiffnessDampingCoefficient = 0.0f;
    Actor* rod = experimental::CreateRodActor(scene, params, error);
    ASSERT_NE(rod, nullptr) << error.GetMessage();
    // Registered before the step, because the results are produced during a step. Asking earlier
    // gives an empty span and the message checked below.
    rod->RegisterQuery(QueryType::VisualNodePositions, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();

    EXPECT_TRUE(rod->GetVisualNodePositions(error).empty());
    EXPECT_STREQ(error.GetMessage(), "The data is not available. If you registered the query, then the results should "
                                     "be available after the next simulation step.");

    scene->Step(0.01);
    // A separate Error, since the other one still holds the message of the query made too early.
    Error after;
    const Span<const float> positions = rod->GetVisualNodePositions(after);
    ASSERT_TRUE(after.IsOK()) << after.GetMessage();
    const size_t numVertices = model.visualMesh->coordinates.size() / 3;
    ASSERT_EQ(positions.size(), 3 * numVertices);
    // Free fall moves every node alike, and the tube with them.
    auto& registry = static_cast<SceneImpl*>(scene)->GetRegistry();
    const auto& pose = registry.get<CRodPose<TimeStep::Current>>(entt::entity(rod->GetHandle().GetEntityValue()));
    const float drop = pose.value.displacements[1];
    // One step of 0.01 under 9.81 drops the rod by about 9.8e-4, or 4.9e-4 if the integrator gives
    // half of that. The bound accepts either but not a rod that stayed in place.
    EXPECT_LT(drop, -1e-4f);
    for (size_t v = 0; v < numVertices; ++v) {
        for (int k = 0; k < 3; ++k) {
            const float rest = model.visualMesh->coordinates[3 * v + size_t(k)];
            // Equal fall of the nodes leaves the rod unstrained, so the y displacement of node 0
            // stands for the whole tube, and x and z must stay as they were in the model.
            EXPECT_NEAR(positions[3 * v + size_t(k)], rest + (k == 1 ? drop : 0.0f), 1e-5f) << v;
        }
    }
}

TEST(RodVisualMeshBounds, TheBoxFollowsTheDeformedTubeAndAnEmptyMeshKeepsIt) {
    const std::vector<Vec3> line = {{0, 0, 0}, {0.5f, 0, 0}, {1, 0, 0}};
    const SkinnedRod rod(line, 0.05f, 8, false);
    CRodPose<TimeStep::StageStart> pose(3, false);
    std::vector<float> lift(12, 0.0f);
    // Entry 9 is the y displacement of node 2, the free end, so the rod bends and its box is no
    // longer that of the rest tube.
    lift[4 * 2 + 1] = 0.3f;
    pose.value = rod.Moved(rod.pose, lift).value;
    CRodDeformedVisualNodes deformed;
    CBoundingVolume<TimeStep::Current> bounds;
    rod::UpdateBoundsVisualMesh(kTube, rod.Visual(), CRodVisualMeshEmbedding{rod.embedding}, rod.polyline, pose,
                                deformed, bounds);
    ASSERT_TRUE(std::holds_alternative<Obb>(bounds.localShape));
    const Obb& box = std::get<Obb>(bounds.localShape);
    const std::vector<float> expected = rod.Deformed(pose);
    for (int k = 0; k < 3; ++k) {
        float low = expected[size_t(k)];
        float high = low;
        for (size_t v = 0; v < expected.size() / 3; ++v) {
            low = std::min(low, expected[3 * v + size_t(k)]);
            high = std::max(high, expected[3 * v + size_t(k)]);
        }
        EXPECT_FLOAT_EQ(box.transform.translation[k], 0.5f * (low + high)) << k;
        EXPECT_FLOAT_EQ(box.halfExtents[k], 0.5f * (high - low)) << k;
        // Ones on the diagonal of a rotation mean the identity, so the box is aligned with the
        // rod's local axes. That is why plain minima and maxima of the vertices give its centre
        // and half extents.
        EXPECT_EQ(box.transform.rotation[size_t(k)][k], 1.0f);
    }
    // The lifted end raised the box's top above the tube's radius.
    EXPECT_GT(box.transform.translation[1] + box.halfExtents[1], 0.1f);

    // No visual vertex: the box stays as it was.
    const std::vector<Vec3> none;
    SkinningData empty;
    empty.weightsPerNode = 1;
    const SkinnedRod bare(line, {{0, 1, 0}, {0, 1, 0}}, false, none, std::move(empty));
    // Starts out holding the first rod's box. The second rod has no vertices to take a minimum or
    // maximum of, so an update that went ahead would have nothing valid to write.
    CBoundingVolume<TimeStep::Current> kept(AnyShape{box});
    rod::UpdateBoundsVisualMesh(kTube, bare.Visual(), CRodVisualMeshEmbedding{bare.embedding}, bare.polyline, bare.pose,
                                deformed, kept);
    ASSERT_TRUE(std::holds_alternative<Obb>(kept.localShape));
    EXPECT_EQ(std::get<Obb>(kept.localShape).halfExtents[1], box.halfExtents[1]);
}

// The tube-surface samples of a rod at rest lie at their rest quadrature points (the tube's
// contact displacement is zero); after a bend they are the quadrature points of the deformed tube.
TEST(RodVisualMeshContact, TheSamplesFollowTheDeformedTube) {
    const std::vector<Vec3> curve = {{0, 0, 0}, {0.3f, 0.05f, 0}, {0.55f, 0.2f, 0.1f}};
    SkinnedRod rod(curve, 0.05f, 6, false);
    using Element = triangular::Pk2DElement<1, 3>;
    const CFemSurfaceDiscretization surface = MakeSurfaceDiscretization(ActorBoundaryElementType::P1Q3, *rod.mesh);
    const auto& elements = std::get<FemDiscretization<Element>>(surface.value).femElements;
    // Three quadrature points a triangle, stored triangle by triangle: sample 7 is point 1 of
    // element 2, from 7 / 3 and 7 % 3.
    const size_t numSamples = 3 * elements.size();
    CContactSamples<TimeStep::Current> samples{int32_t(numSamples)};
    CRodDeformedVisualNodes deformed;
    const CRodVisualMeshEmbedding embedding{rod.embedding};
    const CVisualMesh visual = rod.Visual();
    // Rebuilds each sample from the deformed vertices x by weighting its triangle's three corners,
    // independently of the update under test. An ASSERT that fails in here leaves only the lambda,
    // not the test.
    const auto expectOnTube = [&](const std::vector<float>& x, float tolerance) {
        ASSERT_EQ(samples.positions.size(), numSamples);
        for (size_t s = 0; s < numSamples; ++s) {
            const Element& e = elements[s / 3];
            Vec3 p{0, 0, 0};
            for (int a = 0; a < 3; ++a) {
                const int node = dmap::QuadElementTraits<Element>::Node(e, a);
                p = vec3::Add(
                    p, vec3::Scale(rod.Vertex(x, node), dmap::QuadElementTraits<Element>::Weight(e, int(s % 3), a)));
            }
            for (int k = 0; k < 3; ++k) {
                ASSERT_NEAR(samples.positions[s][k], p[k], tolerance) << s;
            }
            // The weights remain those of the rest surface; they are not rescaled when the tube
            // deforms.
            EXPECT_EQ(samples.weights[s], e.quadratureWeights[s % 3]) << s;
        }
    };

    rod::UpdateRodVisualMeshContactPositions(kTube, rod.pose, embedding, visual, rod.polyline, surface, deformed,
                                             samples);
    for (size_t s = 0; s < numSamples; ++s) {
        for (int k = 0; k < 3; ++k) {
            ASSERT_NEAR(samples.positions[s][k], elements[s / 3].quadraturePositions[s % 3][k], 1e-6f) << s;
        }
    }

    std::vector<float> bend(12, 0.0f);
    // Lifts the free end by 0.1 in z, and the next line twists element 1 by 0.4 radians, so both
    // bending and twist reach the samples.
    bend[4 * 2 + 2] = 0.1f;
    bend[4 * 1 + 3] = 0.4f;
    rod.pose = rod.Moved(rod.pose, bend);
    rod::UpdateRodVisualMeshContactPositions(kTube, rod.pose, embedding, visual, rod.polyline, surface, deformed,
                                             samples);
    const std::vector<float> x = rod.Deformed();
    // The update leaves the deformed vertices in the buffer it was given. They come from the same
    // pose as x, so they are compared without a tolerance.
    EXPECT_EQ(std::vector<float>(deformed.values.begin(), deformed.values.end()), x);
    expectOnTube(x, 1e-5f);
}

// The colliding Jacobian of tube-surface samples against central differences of the samples'
// positions in the collider's frame (the rod turned by its root, the collider by its own rotation).
TEST(RodVisualMeshContact, TheCollidingJacobianMatchesDifferencesOfTheSamplePositions) {
    const std::vector<Vec3> curve = {{0, 0, 0}, {0.3f, 0.05f, 0}, {0.55f, 0.2f, 0.1f}};
    SkinnedRod rod(curve, 0.05f, 6, false);
    std::vector<float> start(12, 0.0f);
    // Stops at 11 of the 12 entries: the last is the twist of an open rod's end node, which has no
    // element to turn.
    for (int i = 0; i < 11; ++i) {
        start[size_t(i)] = 0.02f * std::cos(1.3f * float(i));
    }
    rod.pose = rod.Moved(rod.pose, start);
    CRodSkinningData skinning = rod.Jacobian();
    using Element = triangular::Pk2DElement<1, 3>;
    const CFemSurfaceDiscretization surface = MakeSurfaceDiscretization(ActorBoundaryElementType::P1Q3, *rod.mesh);
    const auto& elements = std::get<FemDiscretization<Element>>(surface.value).femElements;

    CRootTransform root;
    // A turn of 0.4 radians about z, since a quaternion holds the sine and cosine of half the
    // angle. The collider's rotation below is 0.6 radians about x. With different axes the two do
    // not commute, so applying them in the wrong order changes the result.
    root.worldFromLocal.rotation = Quaternion{0.0f, 0.0f, std::sin(0.2f), std::cos(0.2f)};
    CDofOffset offset;
    offset.dofsOffset = 7;
    ContactDetectionResult contact;
    // Sample 5 is point 2 of element 1, and 3 * 10 + 2 = 32 is point 2 of element 10. The first
    // and last samples cover both ends of the range.
    contact.sampleIndices = {0, 5, 3 * 10 + 2, 3 * int(elements.size()) - 1};
    const Quaternion toCollider{std::sin(0.3f), 0.0f, 0.0f, std::cos(0.3f)};
    contact.colliderRotations.push_back(dmap::RotationRowsFromQuaternion(toCollider));
    CCollJacs<CollRole::Colliding> jacobians;
    CollJacEntry& entry = jacobians.value.emplace_back();
    // The entry only points at the contact, which must outlive it; contact is declared before
    // jacobians and so is destroyed after it.
    entry._contact = &contact;
    entry._jac = std::make_unique<std::array<ContactJac, 2>>();
    rod::SetupRodVisualMeshCollidingJacobians(kTube, surface, root, offset, skinning, jacobians);
    const ContactJac& jac = (*entry._jac)[0];
    ASSERT_EQ(jac.nContacts, 4);
    EXPECT_EQ((*entry._jac)[1].nContacts, 0);
    EXPECT_TRUE(jac.groupsInitialized);

    const auto samplePositions = [&](const RodPoseContainer& pose) {
        const std::vector<float> x = rod.Deformed(pose);
        std::vector<Vec3> out;
        for (const int s : contact.sampleIndices) {
            const Element& e = elements[size_t(s / 3)];
            Vec3 p{0, 0, 0};
            for (int a = 0; a < 3; ++a) {
                const int node = dmap::QuadElementTraits<Element>::Node(e, a);
                const float w = dmap::QuadElementTraits<Element>::Weight(e, s % 3, a);
                p = vec3::Add(p, vec3::Scale(rod.Vertex(x, node), w));
            }
            // The root's rotation is applied first, then the collider's, the order the Jacobian
            // must follow. Translations are left out because a constant shift cancels in the
            // difference.
            out.push_back(toCollider.Rotate(root.worldFromLocal.rotation.Rotate(p)));
        }
        return out;
    };
    const int numDofs = 12;
    const float h = 1e-3f;
    for (int i = 0; i < jac.nContacts; ++i) {
        std::vector<Vec3> dense(size_t(numDofs), Vec3{0, 0, 0});
        for (int k = 0; k < jac.valueColsPerRow; ++k) {
            // The indices start at the rod's offset of 7, so 7 to 18 become 0 to 11. The two
            // checks that follow keep a wrong index from writing outside dense.
            const int dof = jac.RowIndices(i)[k] - offset.dofsOffset;
            ASSERT_GE(dof, 0);
            ASSERT_LT(dof, numDofs);
            for (int c = 0; c < 3; ++c) {
                // Summed, not assigned: a row may name a column more than once, as padding with
                // zeros does, and assignment would let a later zero replace the real value.
                dense[size_t(dof)][c] += jac.RowValues(i)[3 * k + c];
            }
        }
        double error = 0.0;
        double norm = 0.0;
        for (int dof = 0; dof < numDofs; ++dof) {
            std::vector<float> delta(size_t(numDofs), 0.0f);
            delta[size_t(dof)] = h;
            // The pose is stepped while the root and collider rotations stay fixed, so the
            // difference is the derivative with respect to the rod's own dofs alone.
            const Vec3 plus = samplePositions(rod.Moved(rod.pose, delta))[size_t(i)];
            delta[size_t(dof)] = -h;
            const Vec3 minus = samplePositions(rod.Moved(rod.pose, delta))[size_t(i)];
            for (int c = 0; c < 3; ++c) {
                const double d = (plus[c] - minus[c]) / (2.0 * h);
                error += (dense[size_t(dof)][c] - d) * (dense[size_t(dof)][c] - d);
                norm += d * d;
            }
        }
        EXPECT_LE(std::sqrt(error), 1e-3 * std::sqrt(norm)) << "sample " << i;
    }
}

} // namespace
} // namespace tarvo
