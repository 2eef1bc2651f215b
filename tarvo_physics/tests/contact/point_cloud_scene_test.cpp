/*
 * Runs point-cloud contact on sheets registered directly as entities, from candidate pairing
 * through detection records to pair penalties, and compares the results with distances that can be
 * worked out by hand. MakeSheet builds a sheet and its collider, BroadPhase fills the candidate
 * lists that SyncList reads, and Detect then leaves the records that RecordAgainst looks up, so
 * tests make these calls in that order. They share the scene's registry and _sheets, which owns
 * the displacement buffers the registry points into. The last test skips this chain and compares
 * pair penalties directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tarvo_core/geometry/triangular_mesh.h"

#include "actor/tarvo_common_components.h"
#include "contact/point_cloud_fixtures.h"
#include "contact/tarvo_contact.h"
#include "contact/tarvo_contact_broad_phase.h"
#include "contact/tarvo_contact_detection.h"
#include "contact/tarvo_contact_filter.h"
#include "step/tarvo_contact_pipelines.h"
#include "contact/tarvo_contact_response.h"
#include "contact/tarvo_point_cloud_contact.h"
#include "ecs/tarvo_ecs_registry.h"
#include "step/tarvo_island.h"
#include "system/tarvo_simulation.h"
#include "testing/rigid_fixtures.h"

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;
using enum ContactType;

using testing::SheetMesh;

// Shells built by hand in a scene's registry with the components the broad phase, the pipeline
// and the narrow phase read, and a point-cloud collider from the set-up the shells use.
class PointCloudSceneTest : public testing::RigidSceneTest {
protected:
    // Owns the data the entity's components refer to by raw pointer. u holds three floats a node
    // and must not be resized after MakeSheet, or the displacement references would dangle. uStart
    // stays empty until a test fills it and redirects the StageStart reference to it.
    struct Sheet {
        entt::entity e = entt::null;
        std::shared_ptr<const TriangularMesh> mesh;
        std::vector<float> u;
        std::vector<float> uStart;
    };

    // Leaves self contact, the choice of collider points and the element type at their defaults; a
    // test that needs other values sets them on the returned copy before calling MakeSheet.
    experimental::PointCloudColliderParams Params(float radius) {
        experimental::PointCloudColliderParams p;
        p.radius = radius;
        p.selfContactExclusionRatio = 2.0f;
        p.hashTableLoadFactor = 1.0f;
        return p;
    }

    // samples: the contact samples in the sheet's frame (its nodes when empty, else the
    // centroids of its displaced triangles).
    Sheet& MakeSheet(std::shared_ptr<const TriangularMesh> mesh, const experimental::PointCloudColliderParams& params,
                     std::vector<float> u = {}, bool centroidSamples = false) {
        auto& registry = Reg();
        auto sheet = std::make_unique<Sheet>();
        sheet->mesh = std::move(mesh);
        const auto& nodes = sheet->mesh->GetCoordinates();
        // An empty u stands for an undeformed sheet and becomes three zeros a node. It has to
        // reach its final size here, before the displacement references below take its address.
        sheet->u = u.empty() ? std::vector<float>(nodes.size() * 3, 0.0f) : std::move(u);
        const entt::entity e = registry.create();
        sheet->e = e;
        registry.emplace<CRootTransform>(e);
        ContactParams& contact = registry.emplace<ContactParams>(e);
        // With the two other margins at zero, 0.005 is the whole contact padding, so the distances
        // and step bounds the tests expect can be summed by hand.
        contact.penaltyThresholdDefault = 0.005f;
        contact.penaltyThresholdExtraPadding = 0.0f;
        contact.distanceErrorBound = 0.0f;
        registry.emplace<CColliderInfo>(e).type = ColliderType::PointCloud;
        EmplaceContactLayer(registry, e, "cloth");
        registry.emplace<CConservativeStepBounds>(e);
        registry.emplace<CIslandMemberInfo>(e);
        registry.emplace<TagUseContact>(e);
        registry.emplace<TagShellActor>(e);
        // The lists start out empty: BroadPhase fills the conservative ones and Detect the active
        // collisions. The helpers below read the Sync variants.
        registry.emplace<CConservativePotentialColliders<Async>>(e);
        registry.emplace<CConservativePotentialColliders<Sync>>(e);
        registry.emplace<CPotentialColliders<Async>>(e);
        registry.emplace<CPotentialColliders<Sync>>(e);
        registry.emplace<CActiveCollisions<Async, TimeStep::Current>>(e);
        registry.emplace<CActiveCollisions<Sync, TimeStep::Current>>(e);
        auto& current = registry.emplace<CFinalDisplacementRef<TimeStep::Current>>(e);
        current.count = int32_t(sheet->u.size());
        current.data = sheet->u.data();
        // Both time steps share one buffer, so a sheet has not moved since the stage start unless
        // a test points this reference elsewhere.
        auto& start = registry.emplace<CFinalDisplacementRef<TimeStep::StageStart>>(e);
        start.count = current.count;
        start.data = current.data;
        registry.emplace<CTriangularMesh>(e).mesh = sheet->mesh;
        registry.emplace<CFemSurfaceDiscretization>(
            e, MakeSurfaceDiscretization(ActorBoundaryElementType::P1Q1, *sheet->mesh));

        // Samples and bounds at the displaced shape.
        std::vector<Vec3> displaced(nodes.size());
        // Starts inverted, so that the first node sets both corners.
        Vec3 lo{1e9f, 1e9f, 1e9f};
        Vec3 hi{-1e9f, -1e9f, -1e9f};
        for (size_t n = 0; n < nodes.size(); ++n) {
            for (int k = 0; k < 3; ++k) {
                displaced[n][k] = nodes[n][k] + sheet->u[3 * n + size_t(k)];
                lo[k] = std::min(lo[k], displaced[n][k]);
                hi[k] = std::max(hi[k], displaced[n][k]);
            }
        }
        auto& samples = registry.emplace<CContactSamples<TimeStep::Current>>(e);
        if (centroidSamples) {
            const auto& c = sheet->mesh->GetElementConnectivity();
            // The connectivity is a flat list of three node indices a triangle, so sample t
            // belongs to triangle t. The fold test relies on this order to find a sample's rest
            // position.
            for (size_t t = 0; 3 * t < c.size(); ++t) {
                Vec3 centroid{0, 0, 0};
                for (int a = 0; a < 3; ++a) {
                    for (int k = 0; k < 3; ++k) {
                        centroid[k] += displaced[size_t(c[3 * t + size_t(a)])][k] / 3.0f;
                    }
                }
                samples.positions.push_back(centroid);
            }
        } else {
            samples.positions = displaced;
        }
        samples.weights.assign(samples.positions.size(), 1.0f);
        const float r = params.radius;
        // Collider points are spheres, so the box must reach a radius beyond the outermost nodes:
        // a flat sheet starting at x = 0 with radius 0.02 gets a lower x of -0.02.
        const Aabb box{{lo[0] - r, lo[1] - r, lo[2] - r, 1.0f}, {hi[0] + r, hi[1] + r, hi[2] + r, 1.0f}};
        registry.emplace<CBoundingVolume<TimeStep::Current>>(e).localShape = box;
        registry.emplace<CBoundingVolume<TimeStep::Previous>>(e).localShape = box;

        // The source gets the undisplaced nodes; the displaced shape is known to the registry
        // through the displacement references and the samples above.
        PointCloudColliderSource source;
        source.nodes = Span<const Vec3>(nodes);
        source.surface = sheet->mesh.get();
        Error error;
        // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
        // returning void.
        EXPECT_TRUE(AddPointCloudCollider(registry, e, params, contact, source, error)) << error.GetMessage();
        _sheets.push_back(std::move(sheet));
        return *_sheets.back();
    }

    // The step bounds of an actor that does not move, and the broad phase.
    void BroadPhase() {
        for (const entt::entity e : Reg().view<CConservativeStepBounds, CBoundingVolume<TimeStep::Current>>()) {
            auto& bounds = Reg().get<CConservativeStepBounds>(e);
            const Aabb box = WorldBoxOf(Reg().get<CBoundingVolume<TimeStep::Current>>(e).localShape,
                                        Reg().get<CRootTransform>(e).worldFromLocal);
            // Passing the same box twice below describes an actor at rest, which needs no
            // relaxation in the next step.
            bounds.needsNextStepRelaxation = false;
            FinishConservativeStepBounds(Reg(), e, box, box, bounds);
        }
        // Pairs are searched only after the loop, once the bounds of both partners in any pair are
        // up to date.
        contact::UpdateConservativePotentialColliders(Reg());
    }

    // The island's collision-detection pipeline over the sheets (and any other actors given).
    void Detect(std::vector<entt::entity> others = {}) {
        // The island is assembled by hand. Sheets go into the shell list as well as the actor
        // list, while the other actors given are listed as actors only.
        CIslandDescendants island;
        for (const auto& sheet : _sheets) {
            island.actors.push_back(sheet->e);
            island.shellActors.push_back(sheet->e);
        }
        island.actors.insert(island.actors.end(), others.begin(), others.end());
        CollisionDetectionPipeline<TimeStep::Current>(Reg(), island);
    }

    const std::vector<entt::entity>& SyncList(entt::entity e) {
        return Reg().get<CConservativePotentialColliders<Sync>>(e).value;
    }
    // Gives null when the pair has no record in partition 0. The pointer leads into the registry's
    // own component, so fetch it again after another Detect.
    const ContactDetectionResult* RecordAgainst(entt::entity e, entt::entity collider) {
        for (const ActiveCollision& record : Reg().get<CActiveCollisions<Sync, TimeStep::Current>>(e).value) {
            if (record.collider == collider && record.result.partitionIndex == 0) {
                return &record.result;
            }
        }
        return nullptr;
    }

    // Held by pointer so that the references MakeSheet returns survive the vector growing when
    // later sheets are added.
    std::vector<std::unique_ptr<Sheet>> _sheets;
};

// The sheets lie 0.01 apart with a radius of 0.02, so a sample's distance to the point below it is
// 0.01 - 0.02 = -0.01.
TEST_F(PointCloudSceneTest, SamplesAboveANodalSheetTouchItsPointsWithTheirDepthAndDofs) {
    const auto flat = [](float z) { return [z](const Vec3& p) { return Vec3{p[0], p[1], z}; }; };
    const Sheet& lower = MakeSheet(SheetMesh(10, 10, 0.1f, flat(0.0f)), Params(0.02f));
    const Sheet& upper = MakeSheet(SheetMesh(10, 10, 0.1f, flat(0.01f)), Params(0.02f));
    // A box lying across both: a collider of its own, which the point clouds never enter, while its
    // samples may touch both clouds.
    const auto box = testing::BoxMesh({0.3f, 0.3f, 0.3f});
    // The offset is baked into the vertices, so no pose has to be set on the actor.
    std::vector<float> coordinates;
    for (const Vec3& p : box->GetCoordinates()) {
        coordinates.insert(coordinates.end(), {p[0] + 0.3f, p[1] + 0.3f, p[2] - 0.1f});
    }
    Error error;
    RigidActorParams params;
    params.shape = _context->CreateTriMeshShape(coordinates, box->GetElementConnectivity(), error);
    params.colliderType = ColliderType::Box;
    Actor* rigid = _scene->CreateRigidActor(params, error);
    ASSERT_NE(rigid, nullptr) << error.GetMessage();
    const auto body = static_cast<entt::entity>(rigid->GetHandle().GetEntityValue());

    // The lower x bound expected next is -0.055: MakeSheet's box already starts at -0.02, and the
    // step bounds push it out by a further 0.035.
    BroadPhase();
    // The radius widens the step bounds: padding 0.005 + radius 0.02 + the 0.01 margin.
    EXPECT_NEAR(Reg().get<CConservativeStepBounds>(lower.e).box.min[0], -0.02f - 0.005f - 0.02f - 0.01f, 1e-6f);
    EXPECT_EQ(std::count(SyncList(upper.e).begin(), SyncList(upper.e).end(), lower.e), 1);
    EXPECT_EQ(std::count(SyncList(lower.e).begin(), SyncList(lower.e).end(), upper.e), 1);
    EXPECT_EQ(std::count(SyncList(upper.e).begin(), SyncList(upper.e).end(), upper.e), 0);
    const auto& boxList = SyncList(body);
    EXPECT_EQ(std::count(boxList.begin(), boxList.end(), lower.e), 1);
    EXPECT_EQ(std::count(boxList.begin(), boxList.end(), upper.e), 1);

    Detect({body});
    EXPECT_EQ(Reg().get<SpatialHashTable>(lower.e).GetNumPoints(), 100);
    const ContactDetectionResult* r = RecordAgainst(upper.e, lower.e);
    ASSERT_NE(r, nullptr);
    // Exactly one touch a sample: the point below is 0.01 away, while the next nearest is about
    // 0.1005 away, well outside the reach of 0.02 + 0.005.
    ASSERT_EQ(r->sampleIndices.size(), 100u);
    ASSERT_EQ(r->colliderPointIndices.size(), 100u);
    EXPECT_EQ(r->numColliderDofs, 3);
    ASSERT_EQ(r->colliderJacDofs.size(), 100u);
    ASSERT_EQ(r->stageStartPositions.size(), 100u);
    const DynamicArray<float>& area = Reg().get<CNodalWeights>(lower.e).weights;
    for (size_t k = 0; k < 100; ++k) {
        // Each sample touches the point right below it.
        EXPECT_EQ(r->colliderPointIndices[k], r->sampleIndices[k]);
        EXPECT_NEAR(r->sdfInfo.distances[k], -0.01f, 1e-6f);
        EXPECT_NEAR(r->sdfInfo.gradients[k][2], 1.0f, 1e-5f);
        // The samples were given weight 1, so the collider point's nodal area is what the record
        // should hold.
        EXPECT_EQ(r->weights[k], area[size_t(r->colliderPointIndices[k])]);
        // A nodal point depends on its own node only, with three consecutive dofs: point 7 uses
        // 21, 22 and 23, the last being z.
        EXPECT_EQ(r->colliderJacDofs[k].dofs[2], 3 * r->colliderPointIndices[k] + 2);
        // At the stage start (nothing moved) the offset from the point is the same.
        EXPECT_NEAR(r->stageStartPositions[k][2], 0.01f, 1e-6f);
    }
    // The lower sheet's samples touch the upper cloud the same way, from below.
    const ContactDetectionResult* below = RecordAgainst(lower.e, upper.e);
    ASSERT_NE(below, nullptr);
    ASSERT_EQ(below->sampleIndices.size(), 100u);
    // The gradient points from the collider point towards the sample, hence down for samples lying
    // below the cloud.
    EXPECT_NEAR(below->sdfInfo.gradients[0][2], -1.0f, 1e-5f);
}

TEST_F(PointCloudSceneTest, StageStartValuesComeFromTheCollidersStageStartDisplacement) {
    const auto flat = [](float z) { return [z](const Vec3& p) { return Vec3{p[0], p[1], z}; }; };
    Sheet& lower = MakeSheet(SheetMesh(4, 4, 0.1f, flat(0.0f)), Params(0.02f));
    const Sheet& upper = MakeSheet(SheetMesh(4, 4, 0.1f, flat(0.01f)), Params(0.02f));
    // At the stage start the lower sheet lay 0.005 lower than now.
    lower.uStart.assign(lower.u.size(), 0.0f);
    for (size_t n = 0; n < lower.uStart.size(); n += 3) {
        lower.uStart[n + 2] = -0.005f;
    }
    // Only the data pointer changes; the count stays right because uStart was sized like u.
    Reg().get<CFinalDisplacementRef<TimeStep::StageStart>>(lower.e).data = lower.uStart.data();
    BroadPhase();
    // The switch affects detection only as tested here, so one broad phase serves both rounds.
    for (const bool explicitNormals : {false, true}) {
        SCOPED_TRACE(explicitNormals);
        Reg().ctx().get<CSimulationParams>().experimentalEval.explicitNormals = explicitNormals;
        Detect();
        const ContactDetectionResult* r = RecordAgainst(upper.e, lower.e);
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(r->sampleIndices.size(), 16u);
        ASSERT_EQ(r->stageStartPositions.size(), 16u);
        for (size_t k = 0; k < 16; ++k) {
            EXPECT_NEAR(r->sdfInfo.distances[k], -0.01f, 1e-6f);
            // The offset from the collider point where it was at the stage start.
            EXPECT_NEAR(r->stageStartPositions[k][2], 0.015f, 1e-6f);
        }
        if (explicitNormals) {
            // The stage-start distance is 0.015 - 0.02 = -0.005, recorded only when normals are
            // explicit.
            ASSERT_EQ(r->stageStartSdfInfo.distances.size(), 16u);
            for (size_t k = 0; k < 16; ++k) {
                EXPECT_NEAR(r->stageStartSdfInfo.distances[k], -0.005f, 1e-6f);
            }
        } else {
            EXPECT_TRUE(r->stageStartSdfInfo.distances.empty());
        }
    }
}

// Across the fold the nearest centroids are 0.0167 apart sideways and 0.012 in height, about
// 0.0205 in all, so they touch. The two centroids of one cell are only 0.0236 apart and would
// touch too, but their rest distance is below 0.045, so they must be left out.
TEST_F(PointCloudSceneTest, AFoldedSheetTouchesItselfOnlyBeyondTheExclusionRadius) {
    // A strip of 21 x 2 nodes 0.05 apart, its right half folded back over the left half 0.012
    // above it. Collider points at the triangle centroids, radius 0.02: the search reaches
    // 0.025 and the exclusion 0.02 x 2 + 0.005 = 0.045.
    const auto mesh = SheetMesh(21, 2, 0.05f);
    std::vector<float> u(mesh->GetCoordinates().size() * 3, 0.0f);
    for (size_t n = 0; n < mesh->GetCoordinates().size(); ++n) {
        const float x = mesh->GetCoordinates()[n][0];
        // The tolerance keeps the nodes on the fold line at x = 0.5 in the lower layer despite
        // rounding.
        if (x > 0.5f + 1e-4f) {
            // Mirrors x to 1 - x: a node at 0.8 moves by -0.6 and lands above 0.2.
            u[3 * n + 0] = (1.0f - x) - x;
            u[3 * n + 2] = 0.012f;
        }
    }
    experimental::PointCloudColliderParams params = Params(0.02f);
    params.enableSelfContact = true;
    params.useSurfaceQuadraturePoints = true;
    params.surfaceElementType = ActorBoundaryElementType::P1Q1;
    const Sheet& sheet = MakeSheet(mesh, params, u, true);
    BroadPhase();
    ASSERT_EQ(std::count(SyncList(sheet.e).begin(), SyncList(sheet.e).end(), sheet.e), 1);
    Detect();
    const ContactDetectionResult* r = RecordAgainst(sheet.e, sheet.e);
    ASSERT_NE(r, nullptr);
    // Guards the loop below, which would pass without checking anything if no contacts were found.
    ASSERT_GT(r->sampleIndices.size(), 20u);
    const auto& centroids = std::get<0>(Reg().get<CFemSurfaceDiscretization>(sheet.e).value).femElements;
    for (size_t k = 0; k < r->sampleIndices.size(); ++k) {
        // Positions come from the undeformed mesh, because exclusion is judged by rest distance;
        // in the folded shape the touching points are close together.
        const Vec3& a = centroids[size_t(r->sampleIndices[k])].quadraturePositions[0];
        const Vec3& b = centroids[size_t(r->colliderPointIndices[k])].quadraturePositions[0];
        const float rest = std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]));
        EXPECT_GE(rest, 0.045f) << r->sampleIndices[k] << " " << r->colliderPointIndices[k];
        EXPECT_LT(r->sdfInfo.distances[k], 0.005f);
        // A centroid point moves with the three nodes of its triangle, giving 3 x 3 dofs, against
        // 3 for a nodal point.
        EXPECT_EQ(r->numColliderDofs, 9);
    }
}

// The two sheets coincide and share the layer "cloth", so neither distance nor layer separates
// them at first and the self-contact switch alone decides the self pairs.
TEST_F(PointCloudSceneTest, SelfPairingFollowsTheSwitchAndTheLayerFilter) {
    const auto mesh = SheetMesh(3, 3, 0.1f);
    experimental::PointCloudColliderParams params = Params(0.02f);
    params.enableSelfContact = true;
    const Sheet& self = MakeSheet(mesh, params);
    params.enableSelfContact = false;
    const Sheet& plain = MakeSheet(mesh, params);
    BroadPhase();
    EXPECT_EQ(std::count(SyncList(self.e).begin(), SyncList(self.e).end(), self.e), 1);
    EXPECT_EQ(std::count(SyncList(plain.e).begin(), SyncList(plain.e).end(), plain.e), 0);
    EXPECT_EQ(std::count(SyncList(plain.e).begin(), SyncList(plain.e).end(), self.e), 1);
    // Switching the layer off against itself stops every pairing on it, the self pair included.
    auto& filter = Reg().ctx().get<CContactFilterTable>();
    const ContactLayerId cloth = GetContactLayerId(filter, "cloth");
    filter.EnableLayerContact(cloth, cloth, false);
    // The filter is consulted while the lists are rebuilt, so the change shows only after another
    // broad phase.
    BroadPhase();
    EXPECT_TRUE(SyncList(self.e).empty());
    EXPECT_TRUE(SyncList(plain.e).empty());
}

TEST_F(PointCloudSceneTest, APointCloudColliderScalesThePairPenaltyByItsRadiusAndDimension) {
    auto& registry = Reg();
    const entt::entity colliding = registry.create();
    registry.emplace<ContactParams>(colliding).penaltyCoefficient = 1000.0f;
    const entt::entity plain = registry.create();
    registry.emplace<ContactParams>(plain).penaltyCoefficient = 1000.0f;
    const entt::entity rod = registry.create();
    // The rod copies the plain collider's parameters, so that its cloud is the only difference
    // between the two pairs compared.
    const ContactParams& contact = registry.emplace<ContactParams>(rod, registry.get<ContactParams>(plain));
    // A rod of three nodes, its length shared out by one-point segments.
    const std::vector<Vec3> nodes = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    const SegmentDiscretizationVariant variant =
        MakeSegmentDiscretization(SegmentElementType::P1Q1, Span<const Vec3>(nodes), false).value;
    PointCloudColliderSource source;
    source.contactDimension = 1;
    source.numDofsPerNode = 4;
    source.nodes = Span<const Vec3>(nodes);
    source.segments = &variant;
    Error error;
    ASSERT_TRUE(AddPointCloudCollider(registry, rod, Params(0.1f), contact, source, error)) << error.GetMessage();
    const float base = GetContactPairParams(registry, colliding, plain).penaltyCoefficient;
    // For a contact dimension of 1 the expected factor is 1 / radius = 1 / 0.1 = 10.
    EXPECT_FLOAT_EQ(GetContactPairParams(registry, colliding, rod).penaltyCoefficient, 10.0f * base);
    // The rod's own samples against the plain collider are not scaled by its cloud.
    EXPECT_FLOAT_EQ(GetContactPairParams(registry, rod, plain).penaltyCoefficient,
                    GetContactPairParams(registry, colliding, plain).penaltyCoefficient);
}

} // namespace
} // namespace tarvo
