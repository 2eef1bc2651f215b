/*
 * Checks the contact set-up of deformable actors from end to end: the components an actor
 * receives, the sample positions computed from node displacements, the Jacobian entries filled for
 * both sides of a contact, and the list of elements touched by a contact response. Three small
 * discretizations over the same six nodes stand for soft bodies, shells and rods. The position
 * update is tested first against hand-computed weights, then serves as the reference whose central
 * differences the Jacobians must match. Marked slices show which entries a set-up must leave
 * alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "deformable/contact_jac_marks.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

#include "tarvo_core/element_operations/element_assembler_inl.h"
#include "tarvo_core/geometry/bvh_tree.h"

#include "contact/tarvo_contact_detection.h"
#include "deformable/tarvo_contact_sample_positions.h"
#include "deformable/tarvo_deformable.h"
#include "step/tarvo_deformable_jacobian_setups.h"
#include "deformable/tarvo_deformable_response.h"

namespace tarvo {
namespace {

using Registry = entt::basic_registry<entt::entity>;
using Vec3 = NdArray<float, 3>;
using enum ContactType;

// Six nodes shared by the three kinds below.
const std::vector<Vec3> kNodes{{0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f},
                               {0.0f, 0.0f, 1.0f}, {1.0f, 1.0f, 1.0f}, {0.3f, 0.2f, 1.4f}};

// Two tetrahedra and their four outer faces with three points each (samples 0 to 11).
struct TetFaces {
    std::vector<NdArray<int, 4>> tets{{5, 1, 2, 3}, {1, 4, 2, 3}};
    std::vector<tetrahedral::Pk3DElement<1, 1>> volumes;
    CFemBoundaryDiscretization discretization;

    TetFaces() {
        const Span<const Vec3> n(kNodes.data(), kNodes.size());
        const Span<const NdArray<int, 4>> t(tets.data(), tets.size());
        // The volumes have to exist before the faces, since each face is made from its parent
        // volume and a local face number.
        volumes = {{0, n, t}, {1, n, t}};
        discretization.value = FemDiscretization<TraceElement<3>>{
            {{0, volumes[0], 0}, {1, volumes[0], 1}, {2, volumes[1], 3}, {3, volumes[1], 2}}};
    }
};

// Three triangles, three points each.
struct Triangles {
    std::vector<int> connectivity{0, 1, 2, 1, 3, 2, 3, 4, 5};
    CFemSurfaceDiscretization discretization;

    Triangles() {
        const Span<const Vec3> n(kNodes.data(), kNodes.size());
        const Span<const int> c(connectivity.data(), connectivity.size());
        discretization.value = FemDiscretization<triangular::Pk2DElement<1, 3>>{{{0, n, c}, {1, n, c}, {2, n, c}}};
    }
};

// A closed line through the six nodes, two points a segment; segment 5 joins node 5 and node 0.
struct Segments {
    CFemSegmentDiscretization discretization;

    Segments() {
        const Span<const Vec3> n(kNodes.data(), kNodes.size());
        FemDiscretization<segment::Pk1DElement<1, 2>> fem;
        for (int e = 0; e < 6; ++e) {
            // Segments take no connectivity: segment e joins node e to the next one, and the last
            // wraps round to node 0.
            fem.femElements.emplace_back(e, n);
        }
        discretization.value = std::move(fem);
    }
};

template <typename Discretization> int NumSamples(const Discretization& d) {
    return std::visit(
        [](const auto& fem) {
            using E = typename std::decay_t<decltype(fem)>::ElementType;
            // Samples are numbered element by element, so the count is elements times points: 12
            // for the tetrahedra's faces, 9 for the triangles and 12 for the segments.
            return int(fem.femElements.size()) * E::kNumQuadraturePoints;
        },
        d.value);
}

// The samples' positions in the actor's frame for node displacements u (D floats a node).
template <typename Discretization, int D>
std::vector<Vec3> SamplePositions(const Discretization& d, const std::vector<float>& u) {
    // The sample set must be sized for this discretization beforehand, because the update does not
    // write into one of another size.
    CContactSamples<TimeStep::Current> samples(NumSamples(d));
    UpdateCollisionSamplePositionsImpl<false, Discretization, D, TimeStep::Current>(
        Span<const float>(u.data(), u.size()), d, nullptr, samples);
    return samples.positions;
}

TransformRT Pose(float angle, const Vec3& axis, const Vec3& translation) {
    // The quaternion is (sin(angle / 2) * axis, cos(angle / 2)), which is a rotation only if the
    // axis has unit length, as (0, 0.6, 0.8) does.
    const float s = std::sin(0.5f * angle);
    TransformRT t;
    t.rotation = {s * axis[0], s * axis[1], s * axis[2], std::cos(0.5f * angle)};
    t.translation = translation;
    return t;
}

using testing::Marked;
using testing::IsMarked;

class DeformableContactSetupTest : public testing::LogCaptureTest {
protected:
    // Each test gets a fresh registry, so construction listeners connected in one test never fire
    // in another.
    Registry reg_;
};

// ---- contact components

std::vector<int>& ConstructionOrder() {
    // The listeners are plain functions without any state of their own, so the order they record
    // has to live in a static. It outlasts a test and must be cleared before use.
    static std::vector<int> order;
    return order;
}
// The number is a template argument, which gives every component type its own function to connect.
template <int I> void NoteConstruction(Registry&, entt::entity) { ConstructionOrder().push_back(I); }

TEST_F(DeformableContactSetupTest, ContactComponentsComeInTheirOrderSizedForTheSamples) {
    ConstructionOrder().clear();
    // Listeners must be connected before the components are added, since entt only signals
    // constructions that happen afterwards.
    reg_.on_construct<TagUseContact>().connect<&NoteConstruction<1>>();
    reg_.on_construct<CConservativePotentialColliders<Async>>().connect<&NoteConstruction<2>>();
    reg_.on_construct<CConservativePotentialColliders<Sync>>().connect<&NoteConstruction<3>>();
    reg_.on_construct<CPotentialColliders<Async>>().connect<&NoteConstruction<4>>();
    reg_.on_construct<CPotentialColliders<Sync>>().connect<&NoteConstruction<5>>();
    reg_.on_construct<CContactSamples<TimeStep::Current>>().connect<&NoteConstruction<6>>();
    reg_.on_construct<CContactSamples<TimeStep::StageStart>>().connect<&NoteConstruction<7>>();
    reg_.on_construct<CContactCorrespondence<Async>>().connect<&NoteConstruction<8>>();
    reg_.on_construct<CContactCorrespondence<Sync>>().connect<&NoteConstruction<9>>();
    reg_.on_construct<CActiveCollisions<Async, TimeStep::Current>>().connect<&NoteConstruction<10>>();
    reg_.on_construct<CActiveCollisions<Async, TimeStep::StageStart>>().connect<&NoteConstruction<11>>();
    reg_.on_construct<CActiveCollisions<Sync, TimeStep::Current>>().connect<&NoteConstruction<12>>();
    reg_.on_construct<CActiveCollisions<Sync, TimeStep::StageStart>>().connect<&NoteConstruction<13>>();
    reg_.on_construct<CCollJacs<CollRole::Colliding>>().connect<&NoteConstruction<14>>();

    const entt::entity e = reg_.create();
    deformable::EmplaceContactComponents(reg_, e, 36);
    EXPECT_EQ(ConstructionOrder(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
    EXPECT_EQ(reg_.get<CContactSamples<TimeStep::Current>>(e).positions.size(), 36u);
    EXPECT_EQ(reg_.get<CContactSamples<TimeStep::StageStart>>(e).weights.size(), 36u);
    EXPECT_EQ(reg_.get<CContactCorrespondence<Async>>(e).GetNumSamples(), 36);
    EXPECT_EQ(reg_.get<CContactCorrespondence<Sync>>(e).GetNumSamples(), 36);

    // No samples: every component all the same, the lists empty.
    ConstructionOrder().clear();
    const entt::entity none = reg_.create();
    deformable::EmplaceContactComponents(reg_, none, 0);
    // The listeners are still connected, so a second entity in the same registry records all
    // fourteen constructions again.
    EXPECT_EQ(ConstructionOrder().size(), 14u);
    EXPECT_TRUE(reg_.get<CContactSamples<TimeStep::Current>>(none).positions.empty());
    EXPECT_EQ(reg_.get<CContactCorrespondence<Sync>>(none).GetNumSamples(), 0);
}

// ---- sample positions

TEST_F(DeformableContactSetupTest, SamplesFollowTheirNodesAndActiveFacesFillTheCompactLists) {
    // Eight triangles of one strip: faces 7 and 2 are active.
    std::vector<Vec3> nodes;
    for (int i = 0; i < 10; ++i) {
        // Nodes alternate between the two edges of the strip: node 4 is (2, 0, 0) and node 5 is
        // (2, 1, 0).
        nodes.push_back({float(i / 2), float(i % 2), 0.0f});
    }
    std::vector<int> connectivity;
    for (int t = 0; t < 8; ++t) {
        // Triangle t uses nodes t to t + 2, so eight triangles need exactly the ten nodes, and the
        // check below can find a vertex's node as t + a.
        connectivity.insert(connectivity.end(), {t, t + 1, t + 2});
    }
    const Span<const Vec3> n(nodes.data(), nodes.size());
    const Span<const int> c(connectivity.data(), connectivity.size());
    FemDiscretization<triangular::Pk2DElement<1, 3>> fem;
    for (int t = 0; t < 8; ++t) {
        fem.femElements.emplace_back(t, n, c);
    }
    CFemSurfaceDiscretization surface{fem};
    std::vector<float> u(30);
    for (size_t i = 0; i < u.size(); ++i) {
        // Every displacement component has a different value, so reading the wrong node or axis
        // changes the result.
        u[i] = 0.01f * float(i) - 0.1f;
    }
    const Span<const float> du(u.data(), u.size());

    CContactSamples<TimeStep::Current> all(24);
    // Stale entries from an earlier step: an update without active faces has to empty both lists.
    all.activePositions.resize(5);
    all.activeIndices.resize(5);
    UpdateCollisionSamplePositionsImpl<false, CFemSurfaceDiscretization, 3, TimeStep::Current>(du, surface, nullptr,
                                                                                               all);
    EXPECT_TRUE(all.activePositions.empty());
    EXPECT_TRUE(all.activeIndices.empty());
    const NdArray<float, 3> bary = GetBarycentricCoordinates(GetTriangleQuadratureRule(3)[1]);
    for (int t = 0; t < 8; ++t) {
        for (size_t d = 0; d < 3; ++d) {
            // Point 1 of triangle t: its rest point plus the weighted node displacements.
            float expected = fem.femElements[size_t(t)].quadraturePositions[1][d];
            for (int a = 0; a < 3; ++a) {
                // For triangle 2, vertex 1 and the z axis this reads u[3 * 3 + 2] = u[11] = 0.01.
                expected += bary[size_t(a)] * u[3 * size_t(t + a) + d];
            }
            EXPECT_NEAR(all.positions[size_t(3 * t + 1)][d], expected, 1e-6f);
        }
        EXPECT_EQ(all.weights[size_t(3 * t + 1)], fem.femElements[size_t(t)].quadratureWeights[1]);
    }

    CActiveBoundaryFaces active;
    active._numQuadPerFace = 3;
    // Deliberately not in ascending order. The compact lists follow this order, so face 7 gives
    // samples 21 to 23 first and face 2 gives 6 to 8 after them.
    active._activeFaces = {7, 2};
    // Weights are indexed by face number, not by place in the active list, hence the size of eight
    // for two active faces.
    active._weights.Resize(8, 0.0f);
    active._weights[2] = 2.0f;
    active._weights[7] = 1.0f;
    CContactSamples<TimeStep::Current> some(24);
    // A value no sample can reach, so an untouched position is easy to tell from a computed one.
    std::fill(some.positions.begin(), some.positions.end(), Vec3{9.0f, 9.0f, 9.0f});
    UpdateCollisionSamplePositionsImpl<true, CFemSurfaceDiscretization, 3, TimeStep::Current>(du, surface, &active,
                                                                                              some);
    EXPECT_EQ(some.activeIndices, (std::vector<int32_t>{21, 22, 23, 6, 7, 8}));
    ASSERT_EQ(some.activePositions.size(), 6u);
    for (size_t k = 0; k < 6; ++k) {
        const size_t s = size_t(some.activeIndices[k]);
        // Each position is stored twice, in the compact list and at its own sample number, and
        // both must equal the full update bit for bit.
        EXPECT_EQ(some.activePositions[k], all.positions[s]);
        EXPECT_EQ(some.positions[s], all.positions[s]);
    }
    // Sample 7 lies on face 2, whose weight of 2 doubles the quadrature weight. Sample 22 is on
    // face 7 with weight 1 and keeps it.
    EXPECT_EQ(some.weights[7], 2.0f * all.weights[7]);
    EXPECT_EQ(some.weights[22], all.weights[22]);
    // Samples of the other faces keep what they had.
    EXPECT_EQ(some.positions[0], (Vec3{9.0f, 9.0f, 9.0f}));
    EXPECT_EQ(some.positions[12], (Vec3{9.0f, 9.0f, 9.0f}));

    // Without active faces the lists come out empty and nothing else moves.
    active._activeFaces.Clear();
    UpdateCollisionSamplePositionsImpl<true, CFemSurfaceDiscretization, 3, TimeStep::Current>(du, surface, &active,
                                                                                              some);
    EXPECT_TRUE(some.activeIndices.empty());
    // The positions from the previous update are still there: an empty active list clears the
    // compact lists but not the samples.
    EXPECT_EQ(some.positions[21], all.positions[21]);

    // A sample tree follows its samples.
    CContactSamples<TimeStep::Current> treed(24);
    treed.bsh.emplace();
    treed.bsh->object = std::make_unique<PointSetBvhObject<Sphere>>(
        Span<const Vec3>(treed.positions.data(), treed.positions.size()));
    for (size_t i = 0; i < 24; ++i) {
        // Positions are written one by one into the existing storage, because the tree's object
        // views that storage through a span.
        treed.positions[i] = all.positions[i];
    }
    BvhTreeParams treeParams;
    treeParams.splittingAlgorithm = BvhSplittingAlgorithm::TopDown_Mean;
    // The tree is built on the positions before the lift, so its bounds are out of date unless the
    // next update refits them.
    treed.bsh->tree = std::make_unique<BvhTree<Sphere>>(treed.bsh->object.get(), treeParams);
    std::vector<float> lifted(u);
    // Every third float is a z displacement. Raising all of them by 5 moves the whole strip out of
    // the old root sphere.
    for (size_t i = 2; i < lifted.size(); i += 3) {
        lifted[i] += 5.0f;
    }
    UpdateCollisionSamplePositionsImpl<false, CFemSurfaceDiscretization, 3, TimeStep::Current>(
        Span<const float>(lifted.data(), lifted.size()), surface, nullptr, treed);
    const Sphere& bound = treed.bsh->tree->GetRootBv();
    for (const Vec3& p : treed.positions) {
        const float dx = p[0] - bound.center[0], dy = p[1] - bound.center[1], dz = p[2] - bound.center[2];
        // The small relative and absolute slack allows for float rounding in the sphere's radius
        // and in this distance.
        EXPECT_LE(std::sqrt(dx * dx + dy * dy + dz * dz), bound.radius * 1.0001f + 1e-6f);
    }
    // Before the lift the samples lay close to z = 0, so a centre above 4 can only come from
    // refitted bounds.
    EXPECT_GT(bound.center[2], 4.0f);

    // Samples a stand-in laid out otherwise are not written past.
    CContactSamples<TimeStep::Current> other(5);
    // Five samples do not fit the surface's 24, so the update leaves them at the zeros they
    // started with.
    UpdateCollisionSamplePositionsImpl<false, CFemSurfaceDiscretization, 3, TimeStep::Current>(du, surface, nullptr,
                                                                                               other);
    EXPECT_EQ(other.positions[0], (Vec3{0.0f, 0.0f, 0.0f}));
}

TEST_F(DeformableContactSetupTest, RodSamplesWrapAroundAndIgnoreTheTwist) {
    Segments rod;
    std::vector<float> u(24, 0.0f);
    for (int node = 0; node < 6; ++node) {
        // A rod node has four floats, three for position and one for twist, so this is the z
        // displacement of the node.
        u[size_t(4 * node + 2)] = 0.1f * float(node);
    }
    const std::vector<Vec3> base = SamplePositions<CFemSegmentDiscretization, 4>(rod.discretization, u);
    // Segment 5's points lie between node 5 and node 0.
    const float first = segment::GaussRule<2>::firstNodeShape[0];
    // Sample 10 is the first point of segment 5. Node 5 rests at z = 1.4 and is lifted by 0.5,
    // while node 0 stays at 0, so the expected height is 1.9 * first.
    EXPECT_NEAR(base[10][2], kNodes[5][2] * first + kNodes[0][2] * (1 - first) + 0.5f * first, 1e-6f);
    for (int node = 0; node < 6; ++node) {
        u[size_t(4 * node + 3)] = 5.0f;
    }
    // The comparison is exact, as the twist must not enter the sum at all. The extra parentheses
    // keep the macro from splitting the template arguments at their comma.
    EXPECT_EQ((SamplePositions<CFemSegmentDiscretization, 4>(rod.discretization, u)), base);
}

// ---- colliding and collider Jacobians

// Slice 0 of the type-2 entry against central differences of its samples' positions in the
// collider's frame (the root transform, then the collider's world-to-local rotation), column by
// column; slice 1 and every entry of another type keep their marks.
template <typename Tag, typename Discretization, int D>
void ExpectCollidingSlicesMatchDifferences(Registry& reg, const Discretization& discretization) {
    const entt::entity e = reg.create();
    reg.emplace<Tag>(e);
    reg.emplace<Discretization>(e, discretization);
    CRootTransform& root = reg.emplace<CRootTransform>(e);
    // The actor and the collider are turned about different axes, so leaving out either rotation,
    // or applying them in the wrong order, shows up in the differences.
    root.worldFromLocal = Pose(0.9f, {0.0f, 0.6f, 0.8f}, {0.5f, -1.0f, 2.0f});
    const int32_t offset = 12;
    reg.emplace<CDofOffset>(e).dofsOffset = offset;
    const TransformRT collider = Pose(-0.4f, {0.8f, 0.0f, 0.6f}, {1.0f, 2.0f, 3.0f});

    const int n = NumSamples(discretization);
    ContactDetectionResult touching;
    // Out of order and spread over several elements: for 12 samples these are 11, 1, 6 and 0. Row
    // i must follow this list.
    touching.sampleIndices = {n - 1, 1, n / 2, 0};
    // The columns of the collider's rotation are the rows of its inverse, so this is the matrix
    // that takes world directions into the collider's frame.
    touching.colliderRotations.push_back(RotationColumns(collider));
    // A record with a rotation but no samples. Its entry has the right type, so only the missing
    // points can keep it from being filled.
    ContactDetectionResult empty;
    empty.colliderRotations.push_back(RotationColumns(collider));
    auto& list = reg.emplace<CCollJacs<CollRole::Colliding>>(e).value;
    const auto add = [&list](ContactType type, const ContactDetectionResult* record) {
        // This reference is valid only until the next entry is added, as the list may then move
        // its storage. The entry is therefore filled completely before returning.
        CollJacEntry& entry = list.emplace_back();
        entry._jac = std::make_unique<std::array<ContactJac, 2>>();
        (*entry._jac)[0] = Marked(3.0f);
        (*entry._jac)[1] = Marked(4.0f);
        entry._contactType = int32_t(type);
        entry._contact = record;
    };
    // Same record, different type: this entry differs from the next one only in its type, so its
    // surviving mark shows that the set-up selects by type.
    add(Async, &touching);
    add(Sync, &touching);
    add(Sync, &empty);

    ASSERT_TRUE(ecs::TryInvokeOnEntity(reg, e, &deformable::SetupCollidingJacobians<Tag, Discretization>));
    EXPECT_TRUE(IsMarked((*list[0]._jac)[0], 3.0f));
    EXPECT_TRUE(IsMarked((*list[0]._jac)[1], 4.0f));
    EXPECT_TRUE(IsMarked((*list[1]._jac)[1], 4.0f));
    EXPECT_TRUE(IsMarked((*list[2]._jac)[0], 3.0f));
    EXPECT_TRUE(IsMarked((*list[2]._jac)[1], 4.0f));

    const ContactJac& jac = (*list[1]._jac)[0];
    // Nodes per sample: two for a rod segment, three for a face or triangle. Four dofs per node
    // identify the rod here.
    const int K = D == 4 ? 2 : 3;
    ASSERT_EQ(jac.nContacts, 4);
    ASSERT_EQ(jac.valueColsPerRow, 3 * K);
    ASSERT_EQ(jac.indicesPerRow, 3 * K);
    const int numNodes = int(kNodes.size());
    const auto colliderFrame = [&](const std::vector<float>& u, int s) {
        const Vec3 p = SamplePositions<Discretization, D>(discretization, u)[size_t(s)];
        // Local to world through the actor's root, then world to collider. Both translations drop
        // out of the difference below, which leaves the two rotations and the node weights.
        return collider.Inverse().TransformPoint(root.worldFromLocal.TransformPoint(p));
    };
    const float h = 1e-2f;
    for (int32_t i = 0; i < 4; ++i) {
        const int s = touching.sampleIndices[size_t(i)];
        for (int32_t k = 0; k < 3 * K; ++k) {
            // Row indices are global. Taking off the actor's offset of 12 gives a dof that can
            // index the displacement vector directly.
            const int dof = jac.RowIndices(i)[k] - offset;
            ASSERT_GE(dof, 0);
            ASSERT_LT(dof, D * numNodes);
            // A rod's twist is never a column.
            ASSERT_LT(dof % D, 3);
            // Differences are taken around zero displacement. The position is linear in the
            // displacements, so any other state would give the same derivatives.
            std::vector<float> plus(size_t(D * numNodes), 0.0f);
            std::vector<float> minus = plus;
            plus[size_t(dof)] = h;
            minus[size_t(dof)] = -h;
            const Vec3 a = colliderFrame(plus, s);
            const Vec3 b = colliderFrame(minus, s);
            const float* entry = jac.RowValues(i) + 3 * k;
            for (size_t d = 0; d < 3; ++d) {
                const float difference = (a[d] - b[d]) / (2.0f * h);
                // The tolerance is absolute for small entries and grows with the difference once
                // that exceeds 1.
                EXPECT_NEAR(entry[d], difference, 1e-4f * std::max(1.0f, std::fabs(difference)))
                    << "sample " << s << " column " << k << " component " << d;
            }
        }
    }
}

TEST_F(DeformableContactSetupTest, CollidingSlicesOfSoftShellAndRodMatchCentralDifferences) {
    {
        SCOPED_TRACE("soft");
        TetFaces soft;
        // Each kind adds its own entity to the shared registry, and the helper sets up only that
        // entity.
        ExpectCollidingSlicesMatchDifferences<TagSoftActor, CFemBoundaryDiscretization, 3>(reg_, soft.discretization);
    }
    {
        SCOPED_TRACE("shell");
        Triangles shell;
        ExpectCollidingSlicesMatchDifferences<TagShellActor, CFemSurfaceDiscretization, 3>(reg_, shell.discretization);
    }
    {
        SCOPED_TRACE("rod");
        Segments rod;
        ExpectCollidingSlicesMatchDifferences<TagRodActor, CFemSegmentDiscretization, 4>(reg_, rod.discretization);
    }
}

TEST_F(DeformableContactSetupTest, SetUpsSkipTheirExcludedKindsAndTheColliderSideReadsTheRecord) {
    TetFaces soft;
    ContactDetectionResult record;
    record.sampleIndices = {0, 1};
    record.numColliderDofs = 3;
    record.colliderRotations.push_back(RotationColumns(TransformRT{}));
    record.colliderJacDofs.Resize(2);
    for (int i = 0; i < 2; ++i) {
        // Point 0 gets dofs 3, 4, 5 and point 1 gets 6, 7, 8, all relative to the actor's offset.
        record.colliderJacDofs[size_t(i)].dofs[0] = 3 * (i + 1);
        record.colliderJacDofs[size_t(i)].dofs[1] = 3 * (i + 1) + 1;
        record.colliderJacDofs[size_t(i)].dofs[2] = 3 * (i + 1) + 2;
        record.colliderJacDofs[size_t(i)].blocks[0][0] = {1.0f, 0.0f, 0.0f, 0.0f};
        record.colliderJacDofs[size_t(i)].blocks[0][1] = {0.0f, 1.0f, 0.0f, 0.0f};
        record.colliderJacDofs[size_t(i)].blocks[0][2] = {0.0f, 0.0f, 1.0f, 0.0f};
    }
    // Generic because the colliding and the collider side keep their entries in components of
    // different types. Both receive the same marked slices and the same record.
    const auto makeEntries = [&record](auto& list) {
        CollJacEntry& entry = list.emplace_back();
        entry._jac = std::make_unique<std::array<ContactJac, 2>>();
        (*entry._jac)[0] = Marked(3.0f);
        (*entry._jac)[1] = Marked(4.0f);
        entry._contactType = int32_t(Sync);
        entry._contact = &record;
    };
    for (const bool rom : {false, true}) {
        SCOPED_TRACE(rom ? "reduced-order" : "full");
        const entt::entity e = reg_.create();
        reg_.emplace<TagSoftActor>(e);
        if (rom) {
            // This tag is the only difference between the two runs, so it alone accounts for every
            // difference in the checks below.
            reg_.emplace<TagRomActor>(e);
        }
        reg_.emplace<CFemBoundaryDiscretization>(e, soft.discretization);
        reg_.emplace<CRootTransform>(e);
        // The offset is added to the record's dofs, or is the start of the shared row for the
        // reduced-order actor.
        reg_.emplace<CDofOffset>(e).dofsOffset = 6;
        makeEntries(reg_.emplace<CCollJacs<CollRole::Colliding>>(e).value);
        makeEntries(reg_.emplace<CCollJacs<CollRole::Collider>>(e).value);
        CIslandDescendants island;
        island.actors = {e};
        island.softActors = {e};
        deformable::SetupDeformableContactJacobians(reg_, island);

        // A reduced-order soft actor has colliding set-ups of its own.
        const ContactJac& colliding = (*reg_.get<CCollJacs<CollRole::Colliding>>(e).value[0]._jac)[0];
        // The full actor's slice must have been overwritten, while the reduced-order one must
        // still carry its mark.
        EXPECT_EQ(IsMarked(colliding, 3.0f), rom);
        const auto& collider = *reg_.get<CCollJacs<CollRole::Collider>>(e).value[0]._jac;
        EXPECT_TRUE(IsMarked(collider[1], 4.0f));
        ASSERT_EQ(collider[0].nContacts, 2);
        EXPECT_EQ(collider[0].sharedIndices, rom);
        // The collider moves opposite to the points that hit it.
        EXPECT_EQ(collider[0].RowValues(1)[4], -1.0f);
        // The full actor's row for point 1 starts at 6 + 6 = 12. The reduced-order actor has a
        // single shared row, which starts at the offset itself, 6.
        EXPECT_EQ(collider[0].RowIndices(rom ? 0 : 1)[0], rom ? 6 : 12);
    }
}

// ---- the response's element subset and its caller

TEST_F(DeformableContactSetupTest, ContactSubsetViewsTheTouchedElementsAndRefusesAnEmptyResponse) {
    CDeformablePointAsyncCollisionsResponse response;
    // Five elements of three points each, so sample 13 belongs to element 4 and sample 2 to
    // element 0.
    response.Reset(5, 3);
    const NdArray<float, 3> force{1.0f, 0.0f, 0.0f};
    response.AddSampleResponse(13, nullptr, &force, nullptr);
    response.AddSampleResponse(2, nullptr, &force, nullptr);
    const AssemblyActiveSubset subset = ActiveContactElementsOf(response);
    // Elements appear in the order they were first touched, not sorted; the flags answer the same
    // question by element number.
    EXPECT_EQ(std::vector<int>(subset.elements.begin(), subset.elements.end()), (std::vector<int>{4, 0}));
    ASSERT_EQ(subset.flags.size(), 5u);
    EXPECT_TRUE(subset.flags[4] && subset.flags[0] && !subset.flags[1]);

    auto& reports = testing::RecordAssertions();
    response.Reset(5, 3);
    // The reset has dropped the touched elements. An empty subset would be read as all elements,
    // so asking for one has to be reported instead of passing silently.
    const AssemblyActiveSubset none = ActiveContactElementsOf(response);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message,
              "Cannot view an empty active contact element subset: empty AssemblyActiveSubset means all elements.");
    EXPECT_NE(reports[0].file.find("tarvo_contact"), std::string::npos);
    EXPECT_TRUE(none.elements.empty());
}

TEST_F(DeformableContactSetupTest, ResponseCallerClearsTheResponseOfAnActorWithoutCollisions) {
    TetFaces soft;
    const entt::entity e = reg_.create();
    reg_.emplace<TagSoftActor>(e);
    reg_.emplace<CFemBoundaryDiscretization>(e, soft.discretization);
    reg_.emplace<CColliderInfo>(e);
    reg_.emplace<CTimeIntegratorState>(e);
    reg_.emplace<CRootTransform>(e);
    // Present but without any collisions, which is the state the caller has to recognise.
    reg_.emplace<CActiveCollisions<Async, TimeStep::Current>>(e);
    auto& response = reg_.emplace<CDeformablePointAsyncCollisionsResponse>(e);
    response.Reset(4, 3);
    const NdArray<float, 3> force{1.0f, 0.0f, 0.0f};
    // A leftover from an earlier step. If it survived, its force would still act although nothing
    // touches the actor any more.
    response.AddSampleResponse(5, nullptr, &force, nullptr);
    AssemblyParams params;
    // The residual is requested, so the false result below comes from the lack of collisions and
    // not from having nothing to assemble.
    params.assembleResidual = true;
    EXPECT_FALSE((deformable::UpdateAsyncContactResponse<CFemBoundaryDiscretization, 3>(params, reg_, e)));
    // Samples, forces and elements are parallel views of one response, so all of them have to be
    // emptied together.
    EXPECT_TRUE(response.activeSamples.empty());
    EXPECT_TRUE(response.force.empty());
    EXPECT_TRUE(response.activeElements.empty());
}

} // namespace
} // namespace tarvo
