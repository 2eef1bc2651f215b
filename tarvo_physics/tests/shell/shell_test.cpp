/*
 * Checks how InitShellActor turns a parameter set and a triangle mesh into the components of a
 * shell entity, and how shell material parameters are validated or derived from 3D plate data. The
 * fixture tests create an entity in a scene's registry, run the initialiser on it and read the
 * components back, comparing index maps, masses and contact data with values worked out by hand
 * for very small meshes. Refusals come back through an Error, and the components left on the
 * entity show how far the set-up got. The large-sheet test builds its own registries instead, so
 * that it can repeat one set-up with different worker counts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tarvo_core/geometry/triangular_mesh.h"
#include "tarvo_core/tasks/task_scheduler.h"
#include "tarvo_physics/tarvo_shell_params.h"

#include "testing/context_fixtures.h"
#include "utils/log_capture.h"

#include "actor/tarvo_common_components.h"
#include "contact/tarvo_contact.h"
#include "contact/tarvo_point_cloud_contact.h"
#include "shape/tarvo_shape.h"
#include "actor/tarvo_discretization.h"
#include "ecs/tarvo_ecs_registry.h"
#include "scene/tarvo_ecs_init.h"
#include "scene/tarvo_scene_impl.h"
#include "shell/tarvo_shell.h"
#include "shell/tarvo_shell_init.h"
#include "system/tarvo_simulation.h"
#include "system/tarvo_snle.h"

namespace tarvo {
namespace {

using Registry = entt::basic_registry<entt::entity>;
using Vec3 = NdArray<float, 3>;
using experimental::ShellActorParams;
using experimental::ShellMaterialParams;
using CurrentDisplacement = CDisplacementSlice<float, TimeStep::Current>;
using StageStartDisplacement = CDisplacementSlice<float, TimeStep::StageStart>;
using PreviousVelocity = CVelocitySlice<float, TimeStep::Previous>;

// NaN fails every ordered comparison, so a check written as "refuse if x <= 0" would let it
// through. The cases that use it need an explicit finiteness test in the code they call.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::shared_ptr<const TriangularMeshShape> MakeShape(std::vector<Vec3> nodes, std::vector<NdArray<int, 3>> triangles,
                                                     MeshShapeAttachments attachments = {}) {
    // The spans view the by-value arguments, which end with this call. Callers that pass their own
    // vectors, as the large-sheet test does, keep them unchanged.
    auto mesh = std::make_shared<const TriangularMesh>(Span<const Vec3>(nodes.data(), nodes.size()),
                                                       Span<const NdArray<int, 3>>(triangles.data(), triangles.size()));
    return std::make_shared<const TriangularMeshShape>(std::move(mesh), std::move(attachments), nullptr);
}

// Triangles (0, 1, 2) and (2, 1, 3): a unit square cut along (1, 2).
std::shared_ptr<const TriangularMeshShape> TwoTriangles() {
    // Each triangle has area 0.5. Vertices 1 and 2 lie on the shared edge, while 0 and 3 belong to
    // one triangle each; the expected weights and stencils in the tests rest on this numbering.
    return MakeShape({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}, {{0, 1, 2}, {2, 1, 3}});
}

// Copies row r of a compressed row graph: the targets from offsets[r] up to, but not including,
// offsets[r + 1]. Nothing checks r, so it must be below the number of rows. The stored order is
// kept, so comparisons against a literal also test the order of the entries.
std::vector<int> Row(const OwningGraph& graph, int r) {
    return std::vector<int>(graph.targets.begin() + graph.offsets[size_t(r)],
                            graph.targets.begin() + graph.offsets[size_t(r) + 1]);
}
// Copies the span into a vector so that gtest can compare whole sequences and print both on a
// mismatch.
template <typename T> std::vector<int> ToVector(Span<T> span) {
    return std::vector<int>(span.begin(), span.end());
}

// Gives each test a fresh context with one scene and ways to start a shell in that scene's
// registry. Tests that expect success go through CreateOk; tests of refusals call Create and look
// at both the error and what is left on the entity.
class ShellActorTest : public testing::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        _context.reset(CreateContext(2));
        _scene = static_cast<SceneImpl*>(_context->CreateScene("shells"));
    }

    Registry& Reg() { return _scene->GetRegistry(); }

    // Returns the entity even when the initialiser reports an error. The entity is created here,
    // before the call, so a refused shell still has a valid handle whose leftover components can
    // be inspected.
    entt::entity Create(const ShellActorParams& params, std::shared_ptr<const TriangularMeshShape> shape,
                        Error& error) {
        const entt::entity e = Reg().create();
        InitShellActor(Reg(), e, params, std::move(shape), error);
        return e;
    }
    entt::entity CreateOk(const ShellActorParams& params, std::shared_ptr<const TriangularMeshShape> shape) {
        Error error;
        const entt::entity e = Create(params, std::move(shape), error);
        // EXPECT and not ASSERT, because gtest's ASSERT macros need a function that returns void.
        // After a failure the entity is still returned, so the caller runs on with an incomplete
        // shell.
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return e;
    }
    // True when none of these three components is attached. It says nothing about other
    // components, nor that the entity is gone: the handle must still be valid when this is called.
    bool Empty(entt::entity e) { return !Reg().any_of<TagShellActor, TagDeformableActor, CActorInfo>(e); }

    testing::ContextPtr _context;
    // Plain pointer into the context's scene, set in SetUp and never deleted here. It is usable
    // only while _context holds the context that created it.
    SceneImpl* _scene = nullptr;
};

// Slot rows: own vertices, then the vertex across each edge that has another triangle.
TEST_F(ShellActorTest, StencilsMapsAndTheirPadding) {
    {
        // A lone triangle has no neighbour across any edge, so the plain map lists only its own 9
        // dofs. The padded map still has six slots of 3 dofs, 18 entries, and fills the three
        // empty slots with the triangle's first vertex, here dofs 0, 1, 2.
        const entt::entity e = CreateOk({}, MakeShape({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}}));
        EXPECT_EQ(Reg().get<CActorDofInfo>(e).dofsSize, 9);
        EXPECT_EQ(Reg().get<CActorDofInfo>(e).poseSize, 9);
        const Local2GlobalMap& map = Reg().get<CLocal2GlobalMap>(e).value;
        EXPECT_EQ(ToVector(map.GetGlobalIndices(0)), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
        EXPECT_EQ(ToVector(map.GetPaddedGlobalIndices()),
                  (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 1, 2, 0, 1, 2, 0, 1, 2}));
        EXPECT_EQ(Row(Reg().get<CNodalBasedStructure>(e).elementNodes, 0), (std::vector<int>{0, 1, 2, 0, 0, 0}));
        EXPECT_EQ(Reg().get<CurrentDisplacement>(e).Size(), 9);
        EXPECT_EQ(Reg().get<PreviousVelocity>(e).Size(), 9);
    }
    {
        const entt::entity e = CreateOk({}, TwoTriangles());
        const Local2GlobalMap& map = Reg().get<CLocal2GlobalMap>(e).value;
        ASSERT_EQ(map.GetNumElements(), 2);
        // Slot 3 + k belongs to the edge opposite own vertex k. Edge (1, 2) lies opposite vertex 0
        // of this triangle, so vertex 3 lands in slot 3 and the stencil indices run on from 8 to 9
        // without a gap.
        EXPECT_EQ(ToVector(map.GetGlobalIndices(0)), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
        EXPECT_EQ(ToVector(map.GetStencilIndices(0)), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
        // Triangle (2, 1, 3) shares (V0, V1) with the first: slot 5 holds vertex 0.
        EXPECT_EQ(ToVector(map.GetGlobalIndices(1)), (std::vector<int>{6, 7, 8, 3, 4, 5, 9, 10, 11, 0, 1, 2}));
        // Stencil indices are positions in the full 18-entry layout, not in the shortened list.
        // The neighbour sits in slot 5, so its dofs are 5 x 3 = 15 to 17, and the gap from 9 to 14
        // marks the two edges without a neighbour.
        EXPECT_EQ(ToVector(map.GetStencilIndices(1)), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 15, 16, 17}));
        const Span<const int> padded = map.GetPaddedGlobalIndices();
        // Each triangle takes 18 padded entries, so the second one starts at 18. Its empty slots 3
        // and 4 repeat its own first vertex, 2, as dofs 6, 7, 8; padding with vertex 0 would pass
        // for the first triangle but fail here.
        EXPECT_EQ(std::vector<int>(padded.begin() + 18, padded.end()),
                  (std::vector<int>{6, 7, 8, 3, 4, 5, 9, 10, 11, 6, 7, 8, 6, 7, 8, 0, 1, 2}));
        const auto& structure = Reg().get<CNodalBasedStructure>(e);
        EXPECT_EQ(Row(structure.elementNodes, 0), (std::vector<int>{0, 1, 2, 3, 0, 0}));
        EXPECT_EQ(Row(structure.elementNodes, 1), (std::vector<int>{2, 1, 3, 2, 2, 0}));
        // Every vertex couples with every other: four block rows of four blocks.
        const auto& blocks = std::get<OwningBlockSparseMatrix<3>>(Reg().get<CActorSnle>(e).fullDResidual);
        EXPECT_EQ(blocks.BlockRows(), 4);
        // Vertices 0 and 3 share no triangle and are coupled only because each is in the other
        // triangle's stencil. Without those neighbour slots there would be 14 blocks instead of
        // 16.
        EXPECT_EQ(blocks._idx.size(), 16u);
        EXPECT_EQ(blocks._v.size(), Reg().get<CFullSparsityPattern>(e).value.targets.size());
        for (const float v : blocks._v) {
            EXPECT_EQ(v, 0.0f);
        }
        // The contact map holds each triangle's own nine dofs, unpadded.
        const Local2GlobalMap& contact = Reg().get<CContactLocal2GlobalMap>(e).value;
        EXPECT_EQ(ToVector(contact.GetGlobalIndices(1)), (std::vector<int>{6, 7, 8, 3, 4, 5, 9, 10, 11}));
        EXPECT_FALSE(contact.HasPaddedIndices());
        EXPECT_EQ(Row(Reg().get<CContactNodalBasedStructure>(e).elementNodes, 1), (std::vector<int>{2, 1, 3}));
    }
    {
        // Edge (0, 1) is shared by three triangles: each takes the first other one listed.
        const entt::entity e = CreateOk({}, MakeShape({{0, 0, 0}, {1, 0, 0}, {0.5f, 1, 0}, {0.5f, -1, 0}, {0.5f, 0, 1}},
                                                      {{0, 1, 2}, {1, 0, 3}, {0, 1, 4}}));
        const Local2GlobalMap& map = Reg().get<CLocal2GlobalMap>(e).value;
        // Reads the vertices back from the dof list: dofs come in groups of three, and the first
        // of a group divided by 3 is the vertex. Dofs 9, 10, 11 give vertex 3.
        const auto nodes = [&](int t) {
            std::vector<int> out;
            const Span<const int> dofs = map.GetGlobalIndices(t);
            for (size_t i = 0; i < dofs.size(); i += 3) {
                out.push_back(dofs[i] / 3);
            }
            return out;
        };
        // The choice of neighbour need not be mutual. Triangle 2 takes vertex 2 from triangle 0,
        // the first other triangle on the edge, while triangle 0 takes vertex 3 from triangle 1.
        // Hence each stencil stays within six vertices, 18 dofs, however many triangles meet at
        // the edge.
        EXPECT_EQ(nodes(0), (std::vector<int>{0, 1, 2, 3}));
        EXPECT_EQ(nodes(1), (std::vector<int>{1, 0, 3, 2}));
        EXPECT_EQ(nodes(2), (std::vector<int>{0, 1, 4, 2}));
        for (int t = 0; t < 3; ++t) {
            EXPECT_LE(map.GetElementSize(t), 18);
        }
    }
}

TEST_F(ShellActorTest, ComponentsOfAFreshShell) {
    ShellActorParams params;
    params.name = "cloth";
    params.worldFromLocal.translation = {1.0f, 2.0f, 3.0f};
    params.material.density = 2.5f;
    params.boundaryElementType = ActorBoundaryElementType::P1Q6;
    const entt::entity e = CreateOk(params, TwoTriangles());
    // The extra parentheses around the expression keep the preprocessor from splitting the macro
    // argument at the commas of the template argument list.
    EXPECT_TRUE(
        (Reg()
             .all_of<TagShellActor, TagDeformableActor, CDofOffset, CTimeIntegratorState, CConvergenceStatus, CShape,
                     CTriangularMesh, CSimplicialMesh, CSurfaceMesh, CDirichletBC<float>, CExternalForces,
                     CIntegrationDisplacementSlices, CIntegrationVelocitySlices<DisplacementLayer::Default>,
                     CActorConvergenceWeights, CFemSurfaceDiscretizationLite, CBoundingVolume<TimeStep::Current>,
                     CBoundingVolume<TimeStep::Previous>, ContactParams, CConservativeStepBounds,
                     CDeformablePointAsyncCollisionsResponse, CActorAsyncContactSemaphore>(e)));
    // Neither tag may appear unasked: the parameters leave gravity at its default and the shape
    // carries no visual mesh. The end of this test turns gravity on and expects the tag.
    EXPECT_FALSE((Reg().any_of<TagUseGravity, CVisualMesh>(e)));
    EXPECT_EQ(Reg().get<CActorInfo>(e).name, "cloth");
    EXPECT_EQ(Reg().get<CActorInfo>(e).type, ActorType::Shell);
    EXPECT_EQ(Reg().get<CRootTransform>(e).worldFromLocal.translation, params.worldFromLocal.translation);
    EXPECT_EQ(Reg().get<CShellMaterialParams>(e).density, 2.5f);
    EXPECT_EQ(Reg().get<CColliderInfo>(e).type, ColliderType::None);
    EXPECT_NE(Reg().get<CActorAsyncContactSemaphore>(e).asyncContactUpToDate, nullptr);
    // One contact sample a quadrature point of the contact surface: 2 triangles of 6 points.
    EXPECT_TRUE((Reg().all_of<TagUseContact, CCollJacs<CollRole::Colliding>>(e)));
    EXPECT_EQ(Reg().get<CContactSamples<TimeStep::Current>>(e).positions.size(), 12u);
    // The contact surface has the chosen quadrature; the body keeps one- and three-point triangles.
    EXPECT_EQ(Reg().get<CFemSurfaceDiscretization>(e).value.index(), 2u);
    EXPECT_EQ(Reg().get<CFemSurfaceDiscretizationLite>(e).numTriangles, 2);
    const auto& onePoint = Reg().get<FemDiscretization<triangular::Pk2DElement<1, 1>>>(e).femElements;
    const auto& threePoint = Reg().get<FemDiscretization<triangular::Pk2DElement<1, 3>>>(e).femElements;
    ASSERT_EQ(onePoint.size(), 2u);
    ASSERT_EQ(threePoint.size(), 2u);
    // The weights already include the triangle's area, 0.5, so one point carries all of it and
    // three points carry 0.5 / 3 each. Reading element 1 also shows that the second triangle was
    // filled in, not just the first.
    EXPECT_NEAR(onePoint[1].quadratureWeights[0], 0.5f, 1e-7f);
    EXPECT_NEAR(threePoint[1].quadratureWeights[2], 0.5f / 3.0f, 1e-7f);
    // The final displacement references view the slices.
    EXPECT_EQ(Reg().get<CFinalDisplacementRef<TimeStep::Current>>(e).data, Reg().get<CurrentDisplacement>(e).Data());
    EXPECT_EQ(Reg().get<CFinalDisplacementRef<TimeStep::StageStart>>(e).data,
              Reg().get<StageStartDisplacement>(e).Data());

    params.hasGravity = true;
    EXPECT_TRUE(Reg().all_of<TagUseGravity>(CreateOk(params, TwoTriangles())));
}

TEST_F(ShellActorTest, AVisualMeshNeedsItsEmbedding) {
    const std::vector<Vec3> corners = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    const std::vector<NdArray<int, 3>> triangle = {{0, 1, 2}};
    auto visual = std::make_shared<const TriangularMesh>(Span<const Vec3>(corners.data(), corners.size()),
                                                         Span<const NdArray<int, 3>>(triangle.data(), triangle.size()));
    MeshShapeAttachments attachments;
    attachments.visualMesh = visual;
    const entt::entity e = CreateOk({}, MakeShape({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}}, attachments));
    // A visual mesh without an embedding is not an error: CreateOk expects success, the component
    // is left out and a warning is logged. The whole list of warnings is compared, so a second
    // warning would fail the test as well.
    EXPECT_FALSE(Reg().all_of<CVisualMesh>(e));
    EXPECT_EQ(
        Texts(LogChannel::Warning),
        std::vector<std::string>{"Shell shape has a visual mesh but no embedding. The visual mesh will be ignored.\n"});
}

// Bad materials and bad meshes are refused before the shell, deformable and actor info components
// are attached. This is earlier than the refusals over colliders in the tests below, which come
// after part of the set-up is done.
TEST_F(ShellActorTest, RefusalsLeaveNoActorBehind) {
    struct Case {
        const char* name;
        ShellMaterialParams material;
        std::shared_ptr<const TriangularMeshShape> shape;
        const char* message;
    };
    // Both fields are invalid, so the expected message also shows that the check of membraneMu
    // comes before that of density.
    ShellMaterialParams muAndDensity;
    muAndDensity.membraneMu = 0.0f;
    muAndDensity.density = 0.0f;
    // Some cases break more than one rule, or come close to it, to fix which message wins. The
    // mesh without triangles also has an unused vertex, yet the missing triangles are reported. In
    // the repeated-vertex case the first triangle is sound and uses all the vertices, so only the
    // zero area of (0, 0, 1) can cause the refusal. An infinite coordinate is reported as a
    // degenerate triangle too.
    const Case cases[] = {
        {"mu and density", muAndDensity, TwoTriangles(), "Invalid shell material params: membraneMu must be positive."},
        {"no triangles", {}, MakeShape({{0, 0, 0}}, {}), "Shell mesh has no triangles."},
        {"unused vertex",
         {},
         MakeShape({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {5, 5, 5}}, {{0, 1, 2}}),
         "Shell mesh has a vertex that no triangle uses."},
        {"collinear",
         {},
         MakeShape({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, {{0, 1, 2}}),
         "Shell mesh has a degenerate triangle."},
        {"repeated vertex",
         {},
         MakeShape({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}, {0, 0, 1}}),
         "Shell mesh has a degenerate triangle."},
        {"not finite",
         {},
         MakeShape({{0, 0, 0}, {kInf, 0, 0}, {0, 1, 0}}, {{0, 1, 2}}),
         "Shell mesh has a degenerate triangle."},
    };
    for (const Case& c : cases) {
        ShellActorParams params;
        params.material = c.material;
        Error error;
        const entt::entity e = Create(params, c.shape, error);
        EXPECT_STREQ(error.GetMessage(), c.message) << c.name;
        EXPECT_TRUE(Empty(e)) << c.name;
    }
}

// Point-cloud parameters that pass validation. Tests start from these and change one field, so a
// refusal can be traced to that field.
experimental::PointCloudColliderParams ValidPointCloud() {
    experimental::PointCloudColliderParams p;
    p.radius = 0.01f;
    p.hashTableLoadFactor = 2.0f;
    return p;
}

TEST_F(ShellActorTest, ColliderTypes) {
    struct Case {
        ColliderType type;
        const char* message;
    };
    // An empty expected message stands for success, since an Error that was never set gives an
    // empty string.
    const char* kUnsupported = "Collider type not supported for shell actors.";
    const Case cases[] = {{ColliderType::None, ""},
                          {ColliderType::Auto, ""},
                          {ColliderType::PointCloud, ""},
                          {ColliderType::Sphere, kUnsupported},
                          {ColliderType::Box, kUnsupported},
                          {ColliderType::Mesh, kUnsupported},
                          {ColliderType::Plane, kUnsupported},
                          {ColliderType::Sdf, kUnsupported}};
    for (const Case& c : cases) {
        ShellActorParams params;
        params.colliderType = c.type;
        // Set for every type, so that an unsupported collider is refused for its type and not for
        // its point-cloud values.
        params.pointCloud = ValidPointCloud();
        Error error;
        const entt::entity e = Create(params, TwoTriangles(), error);
        EXPECT_STREQ(error.GetMessage(), c.message) << int(c.type);
        // A refused shell is not finished: the scene destroys what was attached.
        EXPECT_EQ(Reg().all_of<CMassMatrix>(e), error.IsOK()) << int(c.type);
        if (!error.IsOK()) {
            EXPECT_FALSE((Reg().any_of<CColliderInfo, ContactParams>(e))) << int(c.type);
            continue;
        }
        // Every shell collides; only a point cloud lets others collide with it.
        EXPECT_TRUE((Reg().all_of<ContactParams, CDeformablePointAsyncCollisionsResponse>(e)));
        const bool cloud = c.type != ColliderType::None;
        // Auto resolves to PointCloud, so the stored type can differ from the requested one.
        EXPECT_EQ(Reg().get<CColliderInfo>(e).type, cloud ? ColliderType::PointCloud : ColliderType::None);
        EXPECT_EQ((Reg()
                       .all_of<TagUsePointCloudContact, CCollJacs<CollRole::Collider>, CPointCloudColliderParams,
                               CNodalWeights, CColliderPointCloudDiscretization, SpatialHashTable>(e)),
                  cloud)
            << int(c.type);
        // The all_of check above is also false when only some of the components are present. This
        // one makes sure that a shell without a collider has neither of these two.
        EXPECT_FALSE((Reg().any_of<TagUsePointCloudContact, CNodalWeights>(e)) && !cloud);
    }
}

TEST_F(ShellActorTest, PointCloudColliderPointsAndWeights) {
    ShellActorParams params;
    params.colliderType = ColliderType::Auto;
    params.pointCloud = ValidPointCloud();
    // One point per vertex, each with a third of its triangles' area.
    const entt::entity nodal = CreateOk(params, TwoTriangles());
    EXPECT_EQ(Reg().get<CPointCloudColliderParams>(nodal).contactDimension, 2);
    const auto& weights = Reg().get<CNodalWeights>(nodal).weights;
    ASSERT_EQ(weights.size(), 4u);
    // Each triangle of area 0.5 gives 0.5 / 3 to each of its corners. Vertices 1 and 2 are in both
    // triangles and get 1 / 3; the four weights add up to the sheet's area, 1.
    const float expected[4] = {0.5f / 3.0f, 1.0f / 3.0f, 1.0f / 3.0f, 0.5f / 3.0f};
    for (size_t v = 0; v < 4; ++v) {
        EXPECT_NEAR(weights[v], expected[v], 1e-6f) << v;
    }
    EXPECT_EQ(Reg().get<CColliderPointCloudDiscretization>(nodal).numDofsPerNode, 3);
    // Alternative 0 is the cloud of mesh vertices. Sampling at quadrature points must select
    // another alternative, which is checked below.
    EXPECT_EQ(Reg().get<CColliderPointCloudDiscretization>(nodal).discretization.index(), 0u);

    // The quadrature points of the chosen rule instead.
    params.pointCloud.useSurfaceQuadraturePoints = true;
    params.pointCloud.surfaceElementType = ActorBoundaryElementType::P1Q3;
    const entt::entity sampled = CreateOk(params, TwoTriangles());
    EXPECT_NE(Reg().get<CColliderPointCloudDiscretization>(sampled).discretization.index(), 0u);

    // Invalid point-cloud parameters refuse the shell with their own check's message.
    params.pointCloud.radius = 0.0f;
    Error error;
    // The point-cloud values are checked later than the collider type: here the collider info and
    // contact parameters are already attached, but the mass matrix is not. Code that handles a
    // failed shell must therefore cope with a partly filled entity.
    const entt::entity refused = Create(params, TwoTriangles(), error);
    EXPECT_FALSE(error.IsOK());
    EXPECT_FALSE(Reg().all_of<CMassMatrix>(refused));
    EXPECT_TRUE((Reg().all_of<CColliderInfo, ContactParams>(refused)));
}

TEST(ShellMaterialParams, ChecksRunInOrderAndTheFirstFailureIsReported) {
    // Starts from the defaults, which pass every check, and applies one change, so the fields a
    // case does not touch cannot cause its message.
    const auto with = [](auto change) {
        ShellMaterialParams p;
        change(p);
        return p;
    };
    struct Case {
        ShellMaterialParams params;
        const char* message;
    };
    // The limits are tested at the boundary itself. Lambda equal to -mu and alpha equal to -beta /
    // 2 are both refused, so these bounds are strict, while zero damping is accepted and -1e-9 is
    // not, so there is no tolerance below zero. The NaN case also has a negative density and still
    // reports finiteness, which places that check ahead of density.
    const Case cases[] = {
        {ShellMaterialParams{}, ""},
        {with([](auto& p) { p.massDampingCoefficient = 0.0f, p.stiffnessDampingCoefficient = 0.0f; }), ""},
        {with([](auto& p) { p.bendingAlpha = kNaN, p.density = -1.0f; }),
         "Invalid shell material params: All fields must be finite."},
        {with([](auto& p) { p.stiffnessDampingCoefficient = kInf; }),
         "Invalid shell material params: All fields must be finite."},
        {with([](auto& p) { p.membraneMu = 0.0f, p.density = 0.0f; }),
         "Invalid shell material params: membraneMu must be positive."},
        {with([](auto& p) { p.membraneLambda = -p.membraneMu; }),
         "Invalid shell material params: membraneLambda must be greater than -membraneMu (2D plane-strain "
         "bulk-modulus positivity)."},
        {with([](auto& p) { p.bendingBeta = 0.0f; }), "Invalid shell material params: bendingBeta must be positive."},
        {with([](auto& p) { p.bendingAlpha = -0.5f * p.bendingBeta; }),
         "Invalid shell material params: bendingAlpha must be greater than -bendingBeta / 2."},
        {with([](auto& p) { p.density = 0.0f; }), "Invalid shell material params: density must be positive."},
        {with([](auto& p) { p.massDampingCoefficient = -1e-9f; }),
         "Invalid shell material params: massDampingCoefficient must be non-negative."},
        {with([](auto& p) { p.stiffnessDampingCoefficient = -1.0f; }),
         "Invalid shell material params: stiffnessDampingCoefficient must be non-negative."},
    };
    for (const Case& c : cases) {
        Error error;
        shell::ValidateShellMaterialParams(c.params, error);
        EXPECT_STREQ(error.GetMessage(), c.message);
    }
}

TEST(ShellMaterialParams, FromIsotropicPlate) {
    Error error;
    const ShellMaterialParams p = experimental::ShellMaterialParamsFrom3dIsotropic(1000.0f, 0.25f, 10.0f, 0.1f, error);
    ASSERT_TRUE(error.IsOK());
    // The membrane values are plane-stress stiffness times thickness: lambda = 1000 x 0.1 x 0.25 /
    // (1 - 0.0625) = 26.667 and mu = 1000 x 0.1 / (2 x 1.25) = 40. The tolerances are scaled by
    // the expected value, because the bending terms are far smaller than these.
    EXPECT_NEAR(p.membraneLambda, 26.666666f, 1e-6f * 26.666666f);
    EXPECT_NEAR(p.membraneMu, 40.0f, 1e-6f * 40.0f);
    // D = 1000 x 0.001 / 12 / 0.9375 = 0.0888889: nu D = 1 / 45 and (1 - nu) D = 1 / 15.
    EXPECT_NEAR(p.bendingAlpha, 1.0f / 45.0f, 1e-6f / 45.0f);
    EXPECT_NEAR(p.bendingBeta, 1.0f / 15.0f, 1e-6f / 15.0f);
    // Shell density is mass per area: 10 x 0.1 = 1.
    EXPECT_NEAR(p.density, 1.0f, 1e-6f);
    EXPECT_EQ(p.massDampingCoefficient, 0.0f);
    EXPECT_EQ(p.stiffnessDampingCoefficient, 0.0f);

    // Values just inside the open range (-1, 0.5) must pass; the cases below refuse both end
    // points.
    for (const float nu : {0.4999f, -0.9999f}) {
        Error ok;
        experimental::ShellMaterialParamsFrom3dIsotropic(1000.0f, nu, 10.0f, 0.1f, ok);
        EXPECT_TRUE(ok.IsOK()) << nu;
    }
    // The smallest positive float still counts as positive. Only the error is examined here,
    // because a stiffness this small times the thickness is below what a float can hold.
    Error subnormal;
    experimental::ShellMaterialParamsFrom3dIsotropic(std::numeric_limits<float>::denorm_min(), 0.25f, 10.0f, 0.1f,
                                                     subnormal);
    EXPECT_TRUE(subnormal.IsOK());

    struct Case {
        float e, nu, rho, t;
        const char* message;
    };
    const char* kE =
        "Invalid shell material params (3D isotropic inputs): youngsModulus3d must be finite and positive.";
    const char* kNu =
        "Invalid shell material params (3D isotropic inputs): poissonsRatio3d must be finite and in (-1, 0.5).";
    // Negative zero equals zero in a comparison and is refused like it. The last case has a
    // negative stiffness and a negative thickness and reports the stiffness, so that one is
    // checked first.
    const Case cases[] = {
        {1000.0f, 0.5f, 10.0f, 0.1f, kNu},
        {1000.0f, -1.0f, 10.0f, 0.1f, kNu},
        {1000.0f, kNaN, 10.0f, 0.1f, kNu},
        {0.0f, 0.25f, 10.0f, 0.1f, kE},
        {-0.0f, 0.25f, 10.0f, 0.1f, kE},
        {kInf, 0.25f, 10.0f, 0.1f, kE},
        {1000.0f, 0.25f, 0.0f, 0.1f,
         "Invalid shell material params (3D isotropic inputs): density3d must be finite and positive."},
        {1000.0f, 0.25f, 10.0f, kNaN,
         "Invalid shell material params (3D isotropic inputs): thickness must be finite and positive."},
        {-5.0f, 0.25f, 10.0f, -1.0f, kE},
    };
    const ShellMaterialParams defaults;
    for (const Case& c : cases) {
        Error failed;
        const ShellMaterialParams r = experimental::ShellMaterialParamsFrom3dIsotropic(c.e, c.nu, c.rho, c.t, failed);
        EXPECT_STREQ(failed.GetMessage(), c.message) << c.e << " " << c.nu << " " << c.rho << " " << c.t;
        // On failure the default material comes back, not zeros or half-computed values. It looks
        // like a usable material, so a caller can tell the failure only by the error.
        EXPECT_EQ(r.membraneLambda, 300.0f);
        EXPECT_EQ(r.membraneMu, 400.0f);
        EXPECT_EQ(r.bendingAlpha, 2e-5f);
        EXPECT_EQ(r.bendingBeta, 7e-5f);
        EXPECT_EQ(r.density, 1.0f);
        EXPECT_EQ(r.massDampingCoefficient, 0.0f);
        EXPECT_EQ(r.stiffnessDampingCoefficient, defaults.stiffnessDampingCoefficient);
    }
    // A message set before the call also gives the defaults.
    Error held;
    TARVO_SET_ERROR(held, "earlier");
    // The inputs are valid and would give a mu of 40; getting the default 400 shows that an error
    // already held on entry stops the conversion. Passing one Error through several calls
    // therefore keeps the first failure.
    EXPECT_EQ(experimental::ShellMaterialParamsFrom3dIsotropic(1000.0f, 0.25f, 10.0f, 0.1f, held).membraneMu, 400.0f);
}

// The consistent mass entry of dofs (r, c), 0 when not stored.
float MassEntry(const Registry& reg, entt::entity e, int r, int c) {
    const OwningGraph& pattern = reg.get<CFullSparsityPattern>(e).value;
    const auto& values = reg.get<CMassMatrix>(e).values;
    for (int k = pattern.offsets[size_t(r)]; k < pattern.offsets[size_t(r) + 1]; ++k) {
        if (pattern.targets[size_t(k)] == c) {
            return values[size_t(k)];
        }
    }
    return 0.0f;
}

TEST_F(ShellActorTest, ConsistentAndLumpedMass) {
    ShellActorParams params;
    params.material.density = 3.0f;
    // One triangle of area 0.75.
    {
        const entt::entity e = CreateOk(params, MakeShape({{0, 0, 0}, {1.5f, 0, 0}, {0, 1, 0}}, {{0, 1, 2}}));
        const float rhoA = 3.0f * 0.75f;
        const OwningGraph& pattern = Reg().get<CFullSparsityPattern>(e).value;
        for (int r = 0; r < 9; ++r) {
            EXPECT_EQ(pattern.offsets[size_t(r) + 1] - pattern.offsets[size_t(r)], 9);
            for (int c = 0; c < 9; ++c) {
                // Mass couples only equal components of two vertices, hence the zeros where r % 3
                // and c % 3 differ. With density x area = 2.25, the diagonal is 2 x 2.25 / 12 =
                // 0.375 and the other two entries are 0.1875. A row sums to 0.75, which is the
                // lumped value rhoA / 3.
                const float expected = r % 3 != c % 3 ? 0.0f : (r == c ? 2.0f : 1.0f) * rhoA / 12.0f;
                EXPECT_NEAR(MassEntry(Reg(), e, r, c), expected, 1e-6f) << r << " " << c;
            }
            EXPECT_NEAR(Reg().get<CLumpedMassMatrix>(e).values[size_t(r)], rhoA / 3.0f, 1e-6f);
        }
        EXPECT_EQ(Reg().get<CLumpedMassMatrix>(e).values.size(), 9u);
        EXPECT_NEAR(shell::GetActorMass(Reg(), e), rhoA, 1e-6f);
    }
    // Two triangles of areas 0.5 and 1 sharing edge (1, 2): the shared vertices sum both.
    {
        const entt::entity e =
            CreateOk(params, MakeShape({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {2, 2, 0}}, {{0, 1, 2}, {2, 1, 3}}));
        // The second area follows from the edges (1, -1) and (2, 1) leaving vertex 2: their cross
        // product is 3, and half of it is 1.5. With density 3 the lumped values are 0.5, 2, 2 and
        // 1.5, which add up to the actor's mass of 6.
        const float a1 = 0.5f, a2 = 1.5f;
        const auto& lumped = Reg().get<CLumpedMassMatrix>(e).values;
        const float expected[4] = {3.0f * a1 / 3.0f, 3.0f * (a1 + a2) / 3.0f, 3.0f * (a1 + a2) / 3.0f,
                                   3.0f * a2 / 3.0f};
        for (int v = 0; v < 4; ++v) {
            for (int c = 0; c < 3; ++c) {
                EXPECT_NEAR(lumped[size_t(3 * v + c)], expected[v], 1e-5f) << v;
            }
        }
        // Vertices 1 and 2 share both triangles; vertices 0 and 3 share none.
        EXPECT_NEAR(MassEntry(Reg(), e, 3, 6), 3.0f * (a1 + a2) / 12.0f, 1e-6f);
        EXPECT_NEAR(MassEntry(Reg(), e, 3, 3), 3.0f * (a1 + a2) / 6.0f, 1e-6f);
        // The bending stencils couple vertices 0 and 3 in the sparsity pattern, but no triangle
        // contains both, so no mass may reach this entry.
        EXPECT_EQ(MassEntry(Reg(), e, 0, 9), 0.0f);
        EXPECT_NEAR(shell::GetActorMass(Reg(), e), 3.0f * (a1 + a2), 1e-5f);
    }
}

// A sheet large enough for the mass assembly to split over workers gives every vertex a third of
// its triangles' area, whatever the number of workers.
TEST(ShellMass, ALargeSheetOnSeveralWorkers) {
    constexpr int kCells = 24;
    std::vector<Vec3> nodes;
    for (int j = 0; j <= kCells; ++j) {
        for (int i = 0; i <= kCells; ++i) {
            // A grid of 25 x 25 vertices with spacing 0.1. Each cell is cut into two triangles
            // along the diagonal from a to a + 26, each of area 0.1 x 0.1 / 2 = 0.005.
            nodes.push_back({0.1f * float(i), 0.1f * float(j), 0.0f});
        }
    }
    std::vector<NdArray<int, 3>> triangles;
    std::vector<double> share(nodes.size(), 0.0);
    for (int j = 0; j < kCells; ++j) {
        for (int i = 0; i < kCells; ++i) {
            const int a = j * (kCells + 1) + i;
            for (const NdArray<int, 3>& t :
                 {NdArray<int, 3>{a, a + 1, a + kCells + 2}, NdArray<int, 3>{a, a + kCells + 2, a + kCells + 1}}) {
                triangles.push_back(t);
                for (int k = 0; k < 3; ++k) {
                    // The expected share is summed in double and without the shell code. An inner
                    // vertex is in six triangles and gets 6 x 0.005 / 3 = 0.01, so with density 2
                    // its lumped mass is 0.02.
                    share[size_t(t[k])] += 0.005 / 3.0;
                }
            }
        }
    }
    ShellActorParams params;
    params.material.density = 2.0f;
    const auto shape = MakeShape(nodes, triangles);
    std::vector<float> serial;
    // The count 1 must stay first: it runs without a scheduler, and its values become the
    // reference for the later counts.
    for (const int workers : {1, 4, 8}) {
        const auto scheduler = workers > 1 ? std::make_unique<TaskScheduler>(workers - 1) : nullptr;
        Registry reg;
        // No scene prepares this registry, so component registration is run by hand, in this order
        // and before the first entity is created.
        ecs::InitializeComponentRegistryOnce(reg);
        ecs::InitializeOnce(reg);
        ecs::FinalizeComponentRegistration(reg);
        const entt::entity e = reg.create();
        Error error;
        InitShellActor(reg, e, params, shape, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        const auto& lumped = reg.get<CLumpedMassMatrix>(e).values;
        ASSERT_EQ(lumped.size(), 3 * nodes.size());
        for (size_t d = 0; d < lumped.size(); ++d) {
            EXPECT_NEAR(lumped[d], 2.0 * share[d / 3], 1e-5 * 2.0 * share[d / 3]) << workers << " dof " << d;
        }
        const auto& values = reg.get<CMassMatrix>(e).values;
        if (serial.empty()) {
            serial.assign(values.begin(), values.end());
        } else {
            for (size_t k = 0; k < values.size(); ++k) {
                // Equal up to rounding, not bit for bit. The small absolute term gives stored
                // zeros a tolerance, since a purely relative one would be zero for them.
                EXPECT_NEAR(values[k], serial[k], 1e-6f * std::abs(serial[k]) + 1e-12f) << workers << " value " << k;
            }
        }
    }
}

} // namespace
} // namespace tarvo
