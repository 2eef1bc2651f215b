/*
 * Exercises soft tetrahedral actors from creation to state capture. Most tests build a small mesh,
 * create the actor through the fixture, then read or overwrite its components in the scene's
 * registry, which lets a single system run on a hand-made state and be compared with values worked
 * out by hand. Others go through the actor's public methods and check that a refused call changes
 * nothing. An Error that holds a failure makes later calls with it do nothing, so calls expected
 * to fail get an Error of their own. Full scene steps are left to the tests of the integrators and
 * queries.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tarvo_core/geometry/mesh_generators.h"
#include "tarvo_core/materials/material_params_utils.h"
#include "tarvo_physics/tarvo_scene.h"

#include "testing/context_fixtures.h"
#include "testing/soft_meshes.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

#include "system/tarvo_actor_convergence.h"
#include "actor/tarvo_boundary_conditions.h"
#include "contact/tarvo_contact_filter.h"
#include "shape/tarvo_shape.h"
#include "deformable/tarvo_deformable.h"
#include "step/tarvo_query_meshes.h"
#include "scene/tarvo_scene_impl.h"
#include "soft/tarvo_soft.h"
#include "soft/tarvo_soft_init.h"
#include "step/tarvo_island_assembly.h"

namespace tarvo {
namespace {

using Registry = entt::basic_registry<entt::entity>;
using FourPoint = FemDiscretization<tetrahedral::Pk3DElement<1, 4>>;
using OnePoint = FemDiscretization<tetrahedral::Pk3DElement<1, 1>>;

// Compared character by character with the error text, so a change of wording in the library has
// to be repeated here.
constexpr const char* kNotAvailable =
    "The data is not available. If you registered the query, then the results should be available after the next "
    "simulation step.";

using testing::MakeMesh;
using testing::PeerCube;
using testing::TetMesh;

// One cell of side 1: 8 nodes, hence 24 dofs, and five tetrahedra. At the default density of 1000
// it weighs 1000. Many index and size literals below, such as 24 and element 4, rest on this mesh.
TetMesh UnitCube() {
    const auto [nodes, tets] = UniformCubeTetMeshData({1, 1, 1}, {1.0f, 1.0f, 1.0f});
    return MakeMesh(nodes, tets);
}

// The three edges have different lengths, 0.5, 0.25 and 2, so mixed-up axes would show. The volume
// is 0.5 * 0.25 * 2 / 6, about 0.0417.
TetMesh SingleTet() {
    return MakeMesh({{0.0f, 0.0f, 0.0f}, {0.5f, 0.0f, 0.0f}, {0.0f, 0.25f, 0.0f}, {0.0f, 0.0f, 2.0f}}, {{0, 1, 2, 3}});
}

class SoftActorTest : public testing::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        _context.reset(CreateContext(2));
        _scene = static_cast<SceneImpl*>(_context->CreateScene("soft"));
    }

    Registry& Reg() { return _scene->GetRegistry(); }
    // The handle carries the registry's entity as a plain integer, and the cast turns it back.
    static entt::entity EntityOf(Actor* actor) {
        return static_cast<entt::entity>(actor->GetHandle().GetEntityValue());
    }

    // Reports a failure without stopping, since a function that returns a value cannot use ASSERT;
    // the caller then goes on with whatever handle came back.
    ShapeHandle Shape(const TetMesh& mesh) {
        Error error;
        const ShapeHandle shape = _context->CreateTetMeshShape(mesh.coordinates, mesh.connectivity, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return shape;
    }
    // The cast yields null if the handle names a shape of another kind.
    std::shared_ptr<const TetrahedralMeshShape> ShapeObject(ShapeHandle handle) {
        return std::dynamic_pointer_cast<const TetrahedralMeshShape>(testing::Impl(_context).GetShapeSharedPtr(handle));
    }

    SoftActorParams Params(ShapeHandle shape) {
        SoftActorParams params;
        params.name = "jelly";
        params.shape = shape;
        return params;
    }

    // Goes through the experimental entry point so that tests can vary both parameter sets. After
    // a failure the returned pointer may be null, so callers assert on it before using it.
    Actor* Create(const TetMesh& mesh, const experimental::ExperimentalSoftActorParams& experimentalParams = {}) {
        Error error;
        Actor* actor = experimental::CreateSoftActor(_scene, Params(Shape(mesh)), experimentalParams, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return actor;
    }

    testing::ContextPtr _context;
    SceneImpl* _scene = nullptr;
};

// ---- creation

TEST_F(SoftActorTest, ThePeerCubeHasItsDofsMassDensityAndCentreOfMass) {
    Actor* actor = Create(PeerCube());
    ASSERT_NE(actor, nullptr);
    Error error;
    EXPECT_EQ(actor->GetType(), ActorType::Soft);
    EXPECT_STREQ(actor->GetName(), "jelly");
    // The mesh has 11 nodes along each edge: 11 * 11 * 11 = 1331 nodes of three dofs each.
    EXPECT_EQ(actor->GetNumDofs(), 3993);
    // The cube has side 0.5, so its volume is 0.125 and its mass at density 1000 is 125. It spans
    // 0 to 0.5 in x and y and 0.25 to 0.75 in z, which puts the centre at (0.25, 0.25, 0.5).
    EXPECT_NEAR(actor->GetMass(error), 125.0f, 125.0f * 1e-4f);
    EXPECT_EQ(actor->GetDensity(error), 1000.0f);
    const NdArray<float, 3> centre = actor->GetCenterOfMass(error);
    EXPECT_NEAR(centre[0], 0.25f, 1e-6f);
    EXPECT_NEAR(centre[1], 0.25f, 1e-6f);
    EXPECT_NEAR(centre[2], 0.5f, 1e-6f);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    // Every DOF's lumped mass is positive and they add up to three times the body's mass.
    const auto& lumped = Reg().get<CLumpedMassMatrix>(EntityOf(actor)).values;
    ASSERT_EQ(lumped.size(), 3993u);
    double sum = 0.0;
    for (const float m : lumped) {
        EXPECT_GT(m, 0.0f);
        sum += m;
    }
    // A node's mass is stored once per component, so the plain sum counts the body three times:
    // 375, not 125.
    EXPECT_NEAR(sum, 3.0 * 125.0, 3.0 * 125.0 * 1e-4);
    EXPECT_EQ(_scene->GetNumActors(), 1);
}

TEST_F(SoftActorTest, CreationRefusesBadParametersAndLeavesNoActor) {
    const ShapeHandle cube = Shape(UnitCube());
    Error triangleError;
    const float triangle[] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    const int triangleIndices[] = {0, 1, 2};
    const ShapeHandle triangles = _context->CreateTriMeshShape(triangle, triangleIndices, triangleError);
    ASSERT_TRUE(triangleError.IsOK());
    // What the material checks say of a record; creation reports the same.
    const auto validation = [](const SoftMaterialParams& material) {
        Error error;
        ValidateSoftMaterialParams(material, error);
        EXPECT_FALSE(error.IsOK());
        return std::string(error.GetMessage());
    };
    SoftMaterialParams incompressible;
    incompressible.neoHookean.poissonRatio = 0.5f;
    SoftMaterialParams floppy;
    floppy.neoHookean.youngsModulus = 0.0f;
    SoftMaterialParams weightless;
    weightless.density = std::numeric_limits<float>::quiet_NaN();
    SoftMaterialParams fastArap;
    fastArap.type = SoftMaterialType::Arap;
    fastArap.arap.psdStrategy = MaterialPsdStrategy::Fast;
    // Each case starts from valid parameters and makes one change, so the message can be traced to
    // that change. The change is a function because some cases touch the actor's parameters and
    // others the experimental ones.
    const struct {
        const char* what;
        std::function<void(SoftActorParams&, experimental::ExperimentalSoftActorParams&)> change;
        std::string message;
    } cases[] = {
        {"no term",
         [](SoftActorParams& p, auto&) { p.hasGravity = p.hasInertia = p.hasStress = false; },
         "Soft actors must have at least one of inertia, gravity or stress enabled."},
        {"nu 0.5", [&](SoftActorParams& p, auto&) { p.material = incompressible; }, validation(incompressible)},
        {"E 0", [&](SoftActorParams& p, auto&) { p.material = floppy; }, validation(floppy)},
        {"density NaN", [&](SoftActorParams& p, auto&) { p.material = weightless; }, validation(weightless)},
        {"ARAP Fast", [&](SoftActorParams& p, auto&) { p.material = fastArap; }, validation(fastArap)},
        {"box collider", [](auto&, experimental::ExperimentalSoftActorParams& e) { e.colliderType = ColliderType::Box; },
         "Unsupported ColliderType."},
        {"triangle shape", [&](SoftActorParams& p, auto&) { p.shape = triangles; },
         "Cannot create actor. Requires a TetrahedralMeshShape."},
#if defined(TARVO_ENABLE_ROM_ACTORS)
        // Reduced order without a model.
        {"reduced order", [](auto&, experimental::ExperimentalSoftActorParams& e) { e.isRom = true; },
         "Could not find specified ROM."},
#else
        {"reduced order", [](auto&, experimental::ExperimentalSoftActorParams& e) { e.isRom = true; },
         "ROM actor creation is not supported in this build. To enable, define TARVO_ENABLE_ROM_ACTORS=1"},
#endif
    };
    // Counted after the shapes exist and before the first attempt. The actor count alone would
    // miss an entity that was created and then left behind without being registered as an actor.
    const size_t entitiesBefore = Reg().alive();
    for (const auto& c : cases) {
        // Both records are built anew for each case, so no change leaks into the next one.
        SoftActorParams params = Params(cube);
        experimental::ExperimentalSoftActorParams experimentalParams;
        c.change(params, experimentalParams);
        Error error;
        EXPECT_EQ(experimental::CreateSoftActor(_scene, params, experimentalParams, error), nullptr) << c.what;
        EXPECT_EQ(error.GetMessage(), c.message) << c.what;
        EXPECT_EQ(_scene->GetNumActors(), 0) << c.what;
        EXPECT_EQ(Reg().alive(), entitiesBefore) << c.what;
    }
    // A refusal is reported through the Error alone, with nothing in the warning log.
    EXPECT_TRUE(Texts(LogChannel::Warning).empty());
}

TEST_F(SoftActorTest, MassDampingWithoutInertiaIsAcceptedWithOneWarning) {
    SoftActorParams params = Params(Shape(UnitCube()));
    // Mass damping acts through the inertia term, so with inertia off the coefficient has no
    // effect; that earns a warning, not a refusal.
    params.hasInertia = false;
    params.material.massDampingCoefficient = 0.5f;
    Error error;
    EXPECT_NE(experimental::CreateSoftActor(_scene, params, {}, error), nullptr);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    const std::vector<std::string> warnings = Texts(LogChannel::Warning);
    ASSERT_EQ(warnings.size(), 1u);
    // The recorded text keeps the line break that ends the log line.
    EXPECT_EQ(warnings[0], "Nonzero soft mass damping inactive because hasInertia is false.\n");
}

// Records the construction of each listed component type on a registry, in order.
struct ConstructionLog {
    std::vector<entt::id_type> order;
    // One handler per type. The signal passes just the registry and the entity, so the type has to
    // come from the template argument.
    template <typename T> void On(Registry&, entt::entity) { order.push_back(entt::type_id<T>().hash()); }
    // The registry's signals keep a pointer to this object. Ignore must therefore be called with
    // the same types before the log goes out of scope if more components are to be constructed.
    template <typename... T> void Listen(Registry& registry) {
        (registry.on_construct<T>().template connect<&ConstructionLog::On<T>>(*this), ...);
    }
    template <typename... T> void Ignore(Registry& registry) {
        (registry.on_construct<T>().template disconnect<&ConstructionLog::On<T>>(*this), ...);
    }
};

// Braced initialisation evaluates the pack from left to right, so the result has the order in
// which the types are written.
template <typename... T> std::vector<entt::id_type> Ids() {
    return {entt::type_id<T>().hash()...};
}

TEST_F(SoftActorTest, CreationEmplacesTheComponentSetInOrder) {
    using DispCurrent = soft::SoftDisplacement;
    using DispPrevious = soft::SoftDisplacementPrevious;
    using DispStageStart = soft::SoftDisplacementStageStart;
    using VelCurrent = soft::SoftVelocity;
    using VelPrevious = soft::SoftVelocityPrevious;
    using VelStageStart = soft::SoftVelocityStageStart;
    ConstructionLog log;
// One list serves to listen, to state the expected order and to disconnect, so the three cannot
// drift apart. Types outside the list are not listened to, and emplacing one of them goes
// unnoticed here. A listed type constructed twice would appear twice and fail the comparison.
#define TARVO_SOFT_SET                                                                                                 \
    TagSoftActor, TagDeformableActor, CActorInfo, CDofOffset, CSoftExportParams, CContactLayer, CRootTransform,        \
        CTimeIntegratorState, CConvergenceStatus, CSoftMaterialParams, TagUseInertia, TagUseStress, TagUseGravity,     \
        CSkinnedEnergy, CShape, CTetrahedralMesh, CSimplicialMesh, CSurfaceMesh, CDirichletBC<float>,                  \
        CPrevRigidVelocity, CActorDofInfo, DispCurrent, DispPrevious, DispStageStart, CIntegrationDisplacementSlices,  \
        VelCurrent, VelPrevious, VelStageStart, soft::SoftVelocitySlices, CFinalDisplacementRef<TimeStep::Current>,    \
        CFinalDisplacementRef<TimeStep::StageStart>, CStressDisplacementRef, CNodalBasedStructure, CLocal2GlobalMap,   \
        CFullSparsityPattern, CActorSnle, CActorConvergenceWeights, OnePoint, FourPoint, soft::EvalPoint,              \
        CRigidTransformEval, CMeshPivot, RecenteringParams, CFemBoundaryDiscretization, CBoundaryNodalBasedStructure,  \
        CBoundaryLocal2GlobalMap, CBoundingVolume<TimeStep::Current>, CBoundingVolume<TimeStep::Previous>,             \
        CColliderInfo, ContactParams, CActorAsyncContactSemaphore, CConservativeStepBounds, CMassMatrix,               \
        CLumpedMassMatrix, CPerElementMassMatrix<FourPoint>
    // Connected after the scene exists and before the actor is made, so the log holds what
    // creating the actor constructs on this registry.
    log.Listen<TARVO_SOFT_SET>(Reg());
    Actor* actor = Create(PeerCube());
    ASSERT_NE(actor, nullptr);
    EXPECT_EQ(log.order, (Ids<TARVO_SOFT_SET>()));
    log.Ignore<TARVO_SOFT_SET>(Reg());
#undef TARVO_SOFT_SET
    const entt::entity e = EntityOf(actor);
    // "Default" faces have three points each: 1200 boundary triangles.
    const auto& faces = Reg().get<CFemBoundaryDiscretization>(e).value;
    // The variant's index tells the kind of face element chosen. The count follows from 6 faces of
    // 10 * 10 squares with two triangles each: 1200.
    ASSERT_EQ(faces.index(), 1u);
    EXPECT_EQ(std::get<1>(faces).femElements.size(), 1200u);
    EXPECT_EQ(Reg().get<CSoftExportParams>(e).boundaryElementType, ActorBoundaryElementType::Default);
    EXPECT_EQ(Reg().get<CColliderInfo>(e).type, ColliderType::None);
    EXPECT_FALSE(Reg().any_of<CCollJacs<CollRole::Collider>>(e));
    EXPECT_TRUE(Reg().get<CActorAsyncContactSemaphore>(e).asyncContactUpToDate->IsDone());
    // The stress view and the final displacements view the current slice itself.
    const auto& current = Reg().get<soft::SoftDisplacement>(e);
    // These components hold a bare pointer and a size, not a copy. They stay right while the slice
    // keeps its storage; a resize that moves it would leave them pointing at the old memory.
    EXPECT_EQ(Reg().get<CStressDisplacementRef>(e).data, current.Data());
    EXPECT_EQ(Reg().get<CFinalDisplacementRef<TimeStep::Current>>(e).data, current.Data());
    EXPECT_EQ(Reg().get<CStressDisplacementRef>(e).size, 3993);
    const CSkinnedEnergy& skinned = Reg().get<CSkinnedEnergy>(e);
    EXPECT_FALSE(skinned.hasGravity || skinned.hasInertia || skinned.hasStress);
}

TEST_F(SoftActorTest, WithoutRecentringNoEvaluationPointAndTheFaceTypeIsKept) {
    experimental::ExperimentalSoftActorParams fixedFrame;
    fixedFrame.useRecentering = false;
    SoftActorParams params = Params(Shape(PeerCube()));
    params.boundaryElementType = ActorBoundaryElementType::ExperimentalP1Q16;
    Error error;
    Actor* actor = experimental::CreateSoftActor(_scene, params, fixedFrame, error);
    ASSERT_NE(actor, nullptr) << error.GetMessage();
    const entt::entity e = EntityOf(actor);
    // Recentring brings four components: the evaluation point, its transform, the pivot and the
    // thresholds. With it off none of them exists, so systems that ask for them do not match this
    // entity.
    EXPECT_FALSE((Reg().any_of<CRigidTransformEval, soft::EvalPoint, CMeshPivot, RecenteringParams>(e)));
    EXPECT_TRUE(Reg().all_of<CActorAsyncContactSemaphore>(e));
    const auto& faces = Reg().get<CFemBoundaryDiscretization>(e).value;
    // Another alternative of the variant than for the default faces, with the same 1200 triangles.
    ASSERT_EQ(faces.index(), 5u);
    EXPECT_EQ(std::get<5>(faces).femElements.size(), 1200u);
    // The getter still answers when the component is absent, and reports recentring as off.
    EXPECT_FALSE(actor->GetRecenteringParams().useRecentering);
}

TEST_F(SoftActorTest, AHollowMeshTakesTheNearestElementsCentroidAsPivot) {
    // Two tetrahedra far apart, the second a little larger: their volume centroid (x about 6.6)
    // lies in neither, nearer the second's centroid.
    const TetMesh hollow =
        MakeMesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {10, 0, 0}, {11.2f, 0, 0}, {10, 1.2f, 0}, {10, 0, 1.2f}},
                 {{0, 1, 2, 3}, {4, 5, 6, 7}});
    // The volumes are 1/6 and 1.728/6 and the centroids lie at x = 0.25 and x = 10.3, so the
    // common centroid is at (0.25 + 1.728 * 10.3) / 2.728, about 6.62. That is some 3.7 from the
    // second centroid in x and 6.4 from the first, hence element 1.
    Actor* actor = Create(hollow);
    ASSERT_NE(actor, nullptr);
    const entt::entity e = EntityOf(actor);
    const soft::EvalPoint& point = Reg().get<soft::EvalPoint>(e);
    EXPECT_EQ(point.elementIndex, 1);
    const NdArray<float, 3> centroid{10.3f, 0.3f, 0.3f};
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(Reg().get<CMeshPivot>(e).value[k], centroid[k], 1e-6f);
        // At rest the evaluated transform is the identity turn with the pivot as translation.
        // Later tests use the same state as their zero.
        EXPECT_NEAR(Reg().get<CRigidTransformEval>(e).value.translation[k], centroid[k], 1e-6f);
    }
    EXPECT_EQ(Reg().get<CRigidTransformEval>(e).value.rotation, Quaternion::Identity());
    // The centroid's barycentric coordinates are a quarter each.
    for (int a = 0; a < 4; ++a) {
        EXPECT_NEAR(point.shapeValues[a], 0.25f, 1e-6f);
    }
}

TEST_F(SoftActorTest, TheSoftBodyOfASkinnedActorNeedsNoTermOfItsOwn) {
    const ShapeHandle shape = Shape(UnitCube());
    SoftActorParams params = Params(shape);
    params.hasGravity = params.hasInertia = params.hasStress = false;
    const entt::entity e = Reg().create();
    Error error;
    const experimental::ExperimentalSoftActorParams experimentalDefaults{};
    // Called directly on a bare entity, without the scene's creation path, because the request
    // flag for a skinned owner is set by the code that builds such an actor.
    InitSoftActor(Reg(), e,
                  SoftActorRequest{.params = params,
                                   .experimentalParams = experimentalDefaults,
                                   .withContactComponents = false,
                                   .forSkinnedActor = true,
                                   .shape = ShapeObject(shape)},
                  error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_TRUE((Reg().all_of<TagSoftActor, CSkinnedEnergy, CStressDisplacementRef, CActorAsyncContactSemaphore,
                              CSoftExportParams>(e)));
    // The flag lifts the demand for a term but does not switch any on.
    EXPECT_FALSE((Reg().any_of<TagUseGravity, TagUseInertia, TagUseStress, TagUseContact>(e)));
    // The same parameters for a plain soft actor are refused before anything is emplaced.
    const entt::entity plain = Reg().create();
    Error refused;
    // The same parameters and shape without forSkinnedActor, so its default applies and the check
    // for at least one term refuses.
    InitSoftActor(Reg(), plain, SoftActorRequest{.params = params, .experimentalParams = experimentalDefaults, .shape = ShapeObject(shape)},
                  refused);
    EXPECT_STREQ(refused.GetMessage(), "Soft actors must have at least one of inertia, gravity or stress enabled.");
    // Tags and info that creation emplaces early are absent, which places the check ahead of them.
    EXPECT_FALSE((Reg().any_of<TagSoftActor, CActorInfo, CSoftMaterialParams>(plain)));
}

TEST_F(SoftActorTest, TheRigidVelocityFollowsTheRootOverTheStep) {
    Actor* actor = Create(UnitCube());
    ASSERT_NE(actor, nullptr);
    const entt::entity e = EntityOf(actor);
    // The velocity is a difference of poses divided by the step, so the step is set by hand here
    // instead of by stepping the scene.
    Reg().ctx().get<CSceneTime>()._deltaSeconds = 0.5;
    auto& root = Reg().get<CRootTransform>(e);
    root.worldFromLocalPrev = TransformRT{};
    const float angle = 0.01f;
    // Quaternions are written x, y, z, w with the sine and cosine of half the angle; this one is a
    // turn of 0.01 about z.
    root.worldFromLocal = {Quaternion{0.0f, 0.0f, std::sin(0.5f * angle), std::cos(0.5f * angle)}, {0.1f, 0.0f, 0.0f}};
    ASSERT_TRUE(ecs::TryInvokeOnEntity(Reg(), e, &soft::UpdateRigidVelocity));
    const CPrevRigidVelocity& velocity = Reg().get<CPrevRigidVelocity>(e);
    // The box centre (0.5, 0.5, 0.5) moved by the translation and the small turn.
    const NdArray<float, 3> moved = root.worldFromLocal.TransformPoint({0.5f, 0.5f, 0.5f});
    EXPECT_EQ(velocity.pivot[0], 0.5f);
    EXPECT_NEAR(velocity.linearVelocity[0], (moved[0] - 0.5f) / 0.5f, 1e-5f);
    EXPECT_NEAR(velocity.linearVelocity[1], (moved[1] - 0.5f) / 0.5f, 1e-5f);
    // 0.01 radians in 0.5 seconds is 0.02 per second.
    EXPECT_NEAR(velocity.angularVelocity[2], angle / 0.5f, 1e-4f);
    EXPECT_NEAR(velocity.angularVelocity[0], 0.0f, 1e-7f);
    Error error;
    EXPECT_NEAR(actor->GetAngularVelocity(error)[2], angle / 0.5f, 1e-4f);
}

// ---- mass

TEST_F(SoftActorTest, ATetrahedronsMassMatrixSumsToItsMassPerComponent) {
    Actor* actor = Create(SingleTet());
    ASSERT_NE(actor, nullptr);
    const entt::entity e = EntityOf(actor);
    const float rho = 1000.0f;
    const float volume = 0.5f * 0.25f * 2.0f / 6.0f;
    const auto& element = Reg().get<CPerElementMassMatrix<FourPoint>>(e).values;
    ASSERT_EQ(element.size(), 1u);
    double total = 0.0;
    for (int i = 0; i < 12; ++i) {
        double row = 0.0;
        for (int j = 0; j < 12; ++j) {
            row += element[0](i, j);
            // Dof i belongs to node i / 3 and component i % 3. Mass couples nodes but not
            // components, so entries between different components are exactly zero.
            if (i % 3 != j % 3) {
                EXPECT_EQ(element[0](i, j), 0.0f) << i << ", " << j;
            }
        }
        // The shape functions of a tetrahedron add up to one, so each row sums to a quarter of the
        // mass: 1000 * 0.041667 / 4, about 10.42.
        EXPECT_NEAR(row, rho * volume / 4.0, 1e-5 * rho * volume);
        total += row;
    }
    // Twelve rows of a quarter mass each make three times the mass, once per component.
    EXPECT_NEAR(total, 3.0 * rho * volume, 1e-5 * rho * volume);
    // The assembled blocks hold the element's entries; their off-diagonal entries are zero.
    const auto& values = Reg().get<CMassMatrix>(e).values;
    // Four nodes that all touch each other give 16 blocks of nine values.
    ASSERT_EQ(values.size(), 144u);
    const auto& blocks = std::get<0>(Reg().get<CActorSnle>(e).fullDResidual);
    for (int r = 0; r < 4; ++r) {
        for (int k = 0; k < blocks._ptr[r + 1] - blocks._ptr[r]; ++k) {
            const int c = blocks._idx[size_t(blocks._ptr[r] + k)];
            for (int lr = 0; lr < 3; ++lr) {
                for (int lc = 0; lc < 3; ++lc) {
                    const int64_t n = blocks._ptr[r + 1] - blocks._ptr[r];
                    // Values are stored by scalar rows inside a block row, not block by block.
                    // Block row r starts at 9 * ptr[r], each scalar row is 3n long, and block k
                    // begins 3k into it. For ptr[r] = 4, n = 4, lr = 2, k = 1, lc = 0 the place is
                    // 36 + 24 + 3 = 63.
                    const float v = values[size_t(blocks._ptr[r] * 9 + lr * 3 * n + 3 * k + lc)];
                    EXPECT_EQ(v, lr == lc ? element[0](3 * r + lr, 3 * c + lc) : 0.0f);
                }
            }
        }
    }
    const auto& lumped = Reg().get<CLumpedMassMatrix>(e).values;
    for (const float m : lumped) {
        EXPECT_NEAR(m, rho * volume / 4.0f, 1e-5f * rho * volume);
    }
    // The call needs an Error it can write to; this one lives until the end of the statement, as
    // its content is not looked at.
    EXPECT_NEAR(actor->GetMass(*std::make_unique<Error>()), rho * volume, 1e-5f * rho * volume);
}

TEST_F(SoftActorTest, TheMassUpdateHonoursAnActiveSetAndAccumulatesNothing) {
    Actor* actor = Create(UnitCube());
    ASSERT_NE(actor, nullptr);
    const entt::entity e = EntityOf(actor);
    const auto& element = Reg().get<CPerElementMassMatrix<FourPoint>>(e).values;
    // Copies, because element is a reference into the component and will show the values of the
    // next update.
    const std::vector<NdArray<float, 12, 12>> full(element.begin(), element.end());
    const std::vector<float> fullValues(Reg().get<CMassMatrix>(e).values.begin(),
                                        Reg().get<CMassMatrix>(e).values.end());
    // Once more with the same inputs: the same bits.
    ASSERT_TRUE(soft::UpdateSoftMass(Reg(), e));
    EXPECT_TRUE(std::equal(fullValues.begin(), fullValues.end(), Reg().get<CMassMatrix>(e).values.begin()));

    // Elements 0 and 2 are active with weights 0.5 and 2; the other three have flag 0. The index
    // list and the per-element flags describe the same set and have to agree, while flags and
    // weights are sized for all five elements.
    CActiveVolumeElements active;
    active.elements.push_back(0);
    active.elements.push_back(2);
    active.flags.Resize(5, 0);
    active.flags[0] = active.flags[2] = 1;
    active.weights.Resize(5, 0.0f);
    active.weights[0] = 0.5f;
    active.weights[2] = 2.0f;
    Reg().emplace<CActiveVolumeElements>(e, std::move(active));
    ASSERT_TRUE(soft::UpdateSoftMass(Reg(), e));
    double expectedTotal = 0.0;
    for (size_t k = 0; k < 5; ++k) {
        // An inactive element does not keep its old matrix, it becomes zero.
        const float scale = k == 0 ? 0.5f : (k == 2 ? 2.0f : 0.0f);
        for (int i = 0; i < 12; ++i) {
            for (int j = 0; j < 12; ++j) {
                // The tolerance is relative to the entry, so entries that are zero must come out
                // exactly zero.
                EXPECT_NEAR(element[k](i, j), scale * full[k](i, j), 1e-6f * std::abs(full[k](i, j))) << k;
                expectedTotal += scale * full[k](i, j);
            }
        }
    }
    double total = 0.0;
    for (const float v : Reg().get<CMassMatrix>(e).values) {
        total += v;
    }
    // Assembly adds each element entry to one place in the global matrix, so the sum over
    // everything is kept whatever the sparsity pattern. It therefore has to equal the weighted sum
    // of the element matrices.
    EXPECT_NEAR(total, expectedTotal, 1e-5 * expectedTotal);
    // Density 0: everything zero.
    Reg().get<CSoftMaterialParams>(e).density = 0.0f;
    // With the active set removed the update covers all elements again, so zeros can come from the
    // density alone.
    Reg().remove<CActiveVolumeElements>(e);
    ASSERT_TRUE(soft::UpdateSoftMass(Reg(), e));
    for (const float v : Reg().get<CMassMatrix>(e).values) {
        ASSERT_EQ(v, 0.0f);
    }
    for (const float v : Reg().get<CLumpedMassMatrix>(e).values) {
        ASSERT_EQ(v, 0.0f);
    }
    // And a soft body of mass 0 weighs every residual entry 1.
    auto& weights = Reg().get<CActorConvergenceWeights>(e);
    // Marked stale by hand, so the update computes the weights from the present mass and does not
    // keep earlier ones.
    weights.isValid = false;
    UpdateActorConvergenceWeights(Reg(), e, Reg().get<CActorSnle>(e), weights);
    ASSERT_EQ(weights.values.Rows(), 24);
    for (int32_t i = 0; i < weights.values.Rows(); ++i) {
        EXPECT_EQ(weights.values.Data()[i], 1.0f);
    }
}

TEST(LumpedMassMatrix, RowSumsOfTheConsistentMatrix) {
    // Takes a compressed row pattern as offsets and targets, plus one value per stored entry, and
    // returns the row sums. Row i covers the entries from offsets[i] up to offsets[i + 1].
    const auto lump = [](std::vector<int> offsets, std::vector<int> targets, std::vector<float> values) {
        CFullSparsityPattern pattern;
        for (const int o : offsets) {
            pattern.value.offsets.push_back(o);
        }
        for (const int t : targets) {
            pattern.value.targets.push_back(t);
        }
        CMassMatrix mass;
        for (const float v : values) {
            mass.values.push_back(v);
        }
        CLumpedMassMatrix lumped;
        // A wrong size and stale values on purpose: the function has to resize its output and
        // overwrite it, since a leftover 9 or a surplus entry would spoil the comparison.
        lumped.values.Resize(7, 9.0f);
        deformable::ComputeLumpedMassMatrix(pattern, mass, lumped);
        return std::vector<float>(lumped.values.begin(), lumped.values.end());
    };
    // No offsets at all means no rows. A pair of equal offsets, as in the next line, is one row
    // with nothing in it, whose sum is 0.
    EXPECT_TRUE(lump({}, {}, {}).empty());
    EXPECT_EQ(lump({0, 0}, {}, {}), std::vector<float>({0.0f}));
    EXPECT_EQ(lump({0, 2, 4}, {0, 1, 0, 1}, {2, 1, 1, 2}), std::vector<float>({3.0f, 3.0f}));
    // A row long enough for the four partial sums and a tail.
    std::vector<float> long_(13);
    std::vector<int> columns(13);
    for (int i = 0; i < 13; ++i) {
        long_[size_t(i)] = float(i + 1);
        columns[size_t(i)] = i;
    }
    // The numbers 1 to 13 add up to 91. Small whole numbers are exact in float, so the order of
    // adding makes no difference and equality is fair.
    EXPECT_EQ(lump({0, 13}, columns, long_), std::vector<float>({91.0f}));
}

// The pattern stores one entry while the matrix brings two values.
TEST(LumpedMassMatrixDeathTest, MoreValuesThanStoredEntriesIsAnAssertion) {
    CFullSparsityPattern pattern;
    pattern.value.offsets.push_back(0);
    pattern.value.offsets.push_back(1);
    pattern.value.targets.push_back(0);
    CMassMatrix mass;
    mass.values.push_back(1.0f);
    mass.values.push_back(2.0f);
    CLumpedMassMatrix lumped;
    // The block runs in a child process, so the handler installed in it does not affect the other
    // tests. The last argument is a pattern searched for in what the child prints to stderr, which
    // is why a handler that prints there is needed.
    EXPECT_DEATH(
        {
            testing::InstallStderrAssertHandler();
            deformable::ComputeLumpedMassMatrix(pattern, mass, lumped);
        },
        "Mass matrix values size must match the number of non-zeros in the sparsity pattern.");
}

TEST_F(SoftActorTest, DensityChangesScaleTheMassAndAnEqualRecordKeepsIt) {
    Actor* actor = Create(UnitCube());
    ASSERT_NE(actor, nullptr);
    const entt::entity e = EntityOf(actor);
    Error error;
    const float mass = actor->GetMass(error);
    EXPECT_NEAR(mass, 1000.0f, 1e-3f);
    const std::vector<float> before(Reg().get<CMassMatrix>(e).values.begin(), Reg().get<CMassMatrix>(e).values.end());
    const std::vector<float> lumpedBefore(Reg().get<CLumpedMassMatrix>(e).values.begin(),
                                          Reg().get<CLumpedMassMatrix>(e).values.end());
    // The same record: nothing is recomputed, the bits stay.
    SoftMaterialParams same = actor->GetSoftMaterialParams(error);
    // Equality of the bits suffices to show that the mass is unchanged, since the values were
    // copied out before the call.
    actor->SetSoftMaterialParams(same, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_TRUE(std::equal(before.begin(), before.end(), Reg().get<CMassMatrix>(e).values.begin()));

    auto& weights = Reg().get<CActorConvergenceWeights>(e);
    // Set valid by hand, so the flag can show that a change of density discards the weights, which
    // depend on the mass.
    weights.isValid = true;
    actor->SetDensity(500.0f, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_FALSE(weights.isValid);
    EXPECT_EQ(actor->GetDensity(error), 500.0f);
    // Halving a binary float is exact, so the scaled values are compared for equality and not with
    // a tolerance.
    EXPECT_EQ(actor->GetMass(error), 0.5f * mass);
    const auto& after = Reg().get<CMassMatrix>(e).values;
    for (size_t i = 0; i < before.size(); ++i) {
        ASSERT_EQ(after[i], 0.5f * before[i]) << i;
    }
    for (size_t i = 0; i < lumpedBefore.size(); ++i) {
        ASSERT_EQ(Reg().get<CLumpedMassMatrix>(e).values[i], 0.5f * lumpedBefore[i]) << i;
    }
    // A record with another density recomputes it too.
    same.density = 250.0f;
    actor->SetSoftMaterialParams(same, error);
    EXPECT_EQ(Reg().get<CMassMatrix>(e).values[0], 0.25f * before[0]);
}

// ---- recentring

// u = R X - X for every node: the body turned rigidly by R about the origin.
void TurnRigidly(const CSimplicialMesh& mesh, const Quaternion& q, soft::SoftDisplacement& u) {
    const auto& rest = mesh.mesh->GetCoordinates();
    for (size_t v = 0; v < rest.size(); ++v) {
        const NdArray<float, 3> turned = q.Rotate(rest[v]);
        for (int k = 0; k < 3; ++k) {
            u.Data()[3 * v + size_t(k)] = turned[k] - rest[v][k];
        }
    }
}

// u = (F - I) X: a uniform deformation gradient F (row-major).
void Deform(const CSimplicialMesh& mesh, const NdArray<NdArray<float, 3>, 3>& F, soft::SoftDisplacement& u) {
    const auto& rest = mesh.mesh->GetCoordinates();
    for (size_t v = 0; v < rest.size(); ++v) {
        for (int i = 0; i < 3; ++i) {
            // Starts at -X_i, so adding row i of F times X gives the displacement directly. With F
            // = diag(1, 1, -1) and z = 0.75 the z entry is -0.75 - 0.75 = -1.5.
            float value = -rest[v][i];
            for (int j = 0; j < 3; ++j) {
                value += F[i][j] * rest[v][j];
            }
            u.Data()[3 * v + size_t(i)] = value;
        }
    }
}

// Sine and cosine of 45 degrees, the half angle of the quarter turns used below.
constexpr float kSqrtHalf = 0.70710678f;

TEST_F(SoftActorTest, ATurnOfTheBodyIsMovedIntoTheRootTransform) {
    Actor* actor = Create(PeerCube());
    ASSERT_NE(actor, nullptr);
    const entt::entity e = EntityOf(actor);
    auto& eval = Reg().get<CRigidTransformEval>(e);
    // At rest: the identity rotation and the pivot; recentring changes nothing.
    const NdArray<float, 3> p0 = Reg().get<soft::EvalPoint>(e).referencePoint;
    EXPECT_EQ(eval.value.rotation, Quaternion::Identity());
    // The translation of the evaluated transform is the present place of the evaluation point, not
    // its displacement, so at rest it equals the reference point and not zero.
    EXPECT_EQ(eval.value.translation, p0);
    ASSERT_TRUE(ecs::TryInvokeOnEntity(Reg(), e, &soft::RecenterSolutionUsingRigidTransformEval));
    EXPECT_EQ(actor->GetRootTransform(), TransformRT{});

    const Quaternion quarter{0.0f, 0.0f, kSqrtHalf, kSqrtHalf};
    auto& u = Reg().get<soft::SoftDisplacement>(e);
    TurnRigidly(Reg().get<CSimplicialMesh>(e), quarter, u);
    auto& v = Reg().get<soft::SoftVelocity>(e);
    // Every node gets the velocity (1, 2, 3) as seen after the turn, so once the frame has turned
    // too the stored values should read 1, 2, 3 again.
    for (int32_t i = 0; i < v.Size(); i += 3) {
        const NdArray<float, 3> turned = quarter.Rotate({1.0f, 2.0f, 3.0f});
        std::copy(turned.begin(), turned.end(), v.Data() + i);
    }
    // The evaluation has to run before recentring, which works from the stored transform and does
    // not look at the displacements to find the drift.
    ASSERT_TRUE(ecs::TryInvokeOnEntity(Reg(), e, &soft::UpdateRigidTransformEval));
    EXPECT_NEAR(eval.value.rotation.x, 0.0f, 1e-6f);
    EXPECT_NEAR(eval.value.rotation.y, 0.0f, 1e-6f);
    EXPECT_NEAR(eval.value.rotation.z, kSqrtHalf, 1e-6f);
    EXPECT_NEAR(eval.value.rotation.w, kSqrtHalf, 1e-6f);

    // The history and a stage hold the turned state too.
    auto& history = Reg().get<CIntegrationDisplacementSlices>(e);
    // The entries are built from the turned state, next to the step start that is still zero.
    // Recentring has to re-express each of them in the new frame, or the integrator would
    // difference states from two frames.
    history.prevSteps.emplace_back(u);
    history.stages.emplace_back(u);
    Reg().get<soft::SoftVelocitySlices>(e).prevSteps.emplace_back(v);
    // The quarter turn is far beyond one degree, so recentring is certain to act.
    Reg().get<RecenteringParams>(e).rotationEpsilonDeg = 1.0f;
    ASSERT_TRUE(ecs::TryInvokeOnEntity(Reg(), e, &soft::RecenterSolutionUsingRigidTransformEval));
    const auto& rest = Reg().get<CSimplicialMesh>(e).mesh->GetCoordinates();
    for (int32_t i = 0; i < u.Size(); ++i) {
        ASSERT_NEAR(history.prevSteps[0].Data()[i], 0.0f, 2e-6f) << i;
        ASSERT_NEAR(history.stages[0].Data()[i], 0.0f, 2e-6f) << i;
        // The step start was zero: the old frame's rest shape, seen from the new frame.
        const NdArray<float, 3>& X = rest[size_t(i / 3)];
        // Example: X = (0.5, 0, 0.25) lies at (0, -0.5, 0.25) in the turned frame, so its
        // displacement becomes (-0.5, -0.5, 0). A slice left at zero would make the body seem not
        // to have moved during the step.
        ASSERT_NEAR(history.stepStart.Data()[i], quarter.Conjugate().Rotate(X)[size_t(i % 3)] - X[size_t(i % 3)], 2e-6f);
    }
    EXPECT_NEAR(Reg().get<soft::SoftVelocitySlices>(e).prevSteps[0].Data()[1], 2.0f, 1e-5f);
    // Kept as a copy for the last check, where the root must still be this one.
    const TransformRT root = actor->GetRootTransform();
    EXPECT_NEAR(root.rotation.z, kSqrtHalf, 1e-6f);
    EXPECT_NEAR(root.rotation.w, kSqrtHalf, 1e-6f);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(root.translation[k], 0.0f, 1e-5f);
    }
    // The root now carries the whole turn, so nothing of it is left in the displacements.
    for (int32_t i = 0; i < u.Size(); ++i) {
        ASSERT_NEAR(u.Data()[i], 0.0f, 2e-6f) << i;
    }
    for (int32_t i = 0; i < v.Size(); i += 3) {
        ASSERT_NEAR(v.Data()[i], 1.0f, 1e-5f);
        ASSERT_NEAR(v.Data()[i + 1], 2.0f, 1e-5f);
        ASSERT_NEAR(v.Data()[i + 2], 3.0f, 1e-5f);
    }
    // Recentring also resets the evaluated transform, so a second call would find no drift.
    EXPECT_EQ(eval.value.rotation, Quaternion::Identity());
    EXPECT_EQ(eval.value.translation, p0);
    // Without recentring nothing moves, whatever the drift.
    TurnRigidly(Reg().get<CSimplicialMesh>(e), quarter, u);
    ASSERT_TRUE(ecs::TryInvokeOnEntity(Reg(), e, &soft::UpdateRigidTransformEval));
    Reg().get<RecenteringParams>(e).useRecentering = false;
    ASSERT_TRUE(ecs::TryInvokeOnEntity(Reg(), e, &soft::RecenterSolutionUsingRigidTransformEval));
    EXPECT_EQ(actor->GetRootTransform(), root);
}

TEST_F(SoftActorTest, RecentringThresholdsAreInclusive) {
    Actor* actor = Create(PeerCube());
    ASSERT_NE(actor, nullptr);
    const entt::entity e = EntityOf(actor);
    auto& eval = Reg().get<CRigidTransformEval>(e);
    auto& params = Reg().get<RecenteringParams>(e);
    const NdArray<float, 3> p0 = Reg().get<soft::EvalPoint>(e).referencePoint;
    // Puts the root back and sets the evaluated transform directly, bypassing its computation from
    // the displacements. The displacements do change when recentring acts, but the next call
    // overwrites the transform anyway. The result is true if the root moved.
    const auto recentres = [&](const TransformRT& drift) {
        Reg().get<CRootTransform>(e).worldFromLocal = TransformRT{};
        eval.value = drift;
        ecs::TryInvokeOnEntity(Reg(), e, &soft::RecenterSolutionUsingRigidTransformEval);
        return !(actor->GetRootTransform() == TransformRT{});
    };
    // A shift of exactly the threshold on every axis stays; a float more recentres.
    params.translationEpsilon = 0.125f;
    // The threshold holds per axis: this shift is 0.125 on each of the three, about 0.217 in
    // length, and still does not recentre.
    const NdArray<float, 3> shifted{p0[0] + 0.125f, p0[1] - 0.125f, p0[2] + 0.125f};
    EXPECT_FALSE(recentres({Quaternion::Identity(), shifted}));
    const NdArray<float, 3> further{p0[0] + std::nextafter(0.125f, 1.0f), p0[1], p0[2]};
    EXPECT_TRUE(recentres({Quaternion::Identity(), further}));
    // A turn of exactly the threshold angle stays, also with w < 0; a smaller threshold recentres.
    const float half = 0.05f;
    // A turn of 0.1 radians about x, about 5.73 degrees.
    const Quaternion turn{std::sin(half), 0.0f, 0.0f, std::cos(half)};
    // The angle is worked out in float from the sine part, with a tiny number added to the
    // divisor, so that the threshold can be placed to the last bit.
    const float angle = 2.0f * std::asin(std::sqrt(turn.x * turn.x) / (turn.Norm() + 1.1754944e-38f));
    float threshold = angle / 0.017453292f;
    // The threshold is in degrees and the angle in radians, and rounding in the conversion may
    // land on either side. The two loops settle on the smallest float whose value in radians is
    // not below the angle, so one float less must recentre.
    while (threshold * 0.017453292f < angle) {
        threshold = std::nextafter(threshold, 90.0f);
    }
    while (std::nextafter(threshold, 0.0f) * 0.017453292f >= angle) {
        threshold = std::nextafter(threshold, 0.0f);
    }
    params.rotationEpsilonDeg = threshold;
    // Puts the evaluation point where a turn about the origin would carry it.
    const NdArray<float, 3> atPivot = turn.Rotate(p0);
    EXPECT_FALSE(recentres({turn, atPivot}));
    // A quaternion and its negative are the same rotation, so the sign of w must not turn a small
    // angle into one near a full circle.
    const Quaternion negated{-turn.x, -turn.y, -turn.z, -turn.w};
    EXPECT_FALSE(recentres({negated, atPivot}));
    params.rotationEpsilonDeg = std::nextafter(threshold, 0.0f);
    EXPECT_TRUE(recentres({turn, atPivot}));
}

TEST_F(SoftActorTest, TheEvaluatedRotationSurvivesAnInvertedElementAndTakesTheTie) {
    Actor* actor = Create(PeerCube());
    ASSERT_NE(actor, nullptr);
    const entt::entity e = EntityOf(actor);
    auto& eval = Reg().get<CRigidTransformEval>(e);
    auto& u = Reg().get<soft::SoftDisplacement>(e);
    const CSimplicialMesh& mesh = Reg().get<CSimplicialMesh>(e);
    const NdArray<float, 3> p0 = Reg().get<soft::EvalPoint>(e).referencePoint;
    const Quaternion quarter{0.0f, 0.0f, kSqrtHalf, kSqrtHalf};
    // Inverted: F = diag(1, 1, -1) keeps the rotation; the translation follows the point.
    eval.value.rotation = quarter;
    Deform(mesh, {NdArray<float, 3>{1, 0, 0}, NdArray<float, 3>{0, 1, 0}, NdArray<float, 3>{0, 0, -1}}, u);
    ASSERT_TRUE(ecs::TryInvokeOnEntity(Reg(), e, &soft::UpdateRigidTransformEval));
    EXPECT_EQ(eval.value.rotation, quarter);
    // The evaluated point follows the deformation even while the rotation is held: x and y stay
    // and z changes sign.
    EXPECT_NEAR(eval.value.translation[0], p0[0], 1e-6f);
    EXPECT_NEAR(eval.value.translation[1], p0[1], 1e-6f);
    EXPECT_NEAR(eval.value.translation[2], -p0[2], 1e-6f);
    // Flattened to no volume: a rotation all the same (here the identity).
    Deform(mesh, {NdArray<float, 3>{1, 0, 0}, NdArray<float, 3>{0, 1, 0}, NdArray<float, 3>{0, 0, 0}}, u);
    ASSERT_TRUE(ecs::TryInvokeOnEntity(Reg(), e, &soft::UpdateRigidTransformEval));
    // The determinant is 0 here, not negative, so the old rotation is not kept: it was the quarter
    // turn and the result is the identity.
    EXPECT_NEAR(eval.value.rotation.w, 1.0f, 1e-6f);
    // Half a turn about (1, 1, 0) / sqrt(2): the tie x_x = y_y goes to the y branch.
    Deform(mesh, {NdArray<float, 3>{0, 1, 0}, NdArray<float, 3>{1, 0, 0}, NdArray<float, 3>{0, 0, -1}}, u);
    ASSERT_TRUE(ecs::TryInvokeOnEntity(Reg(), e, &soft::UpdateRigidTransformEval));
    EXPECT_NEAR(eval.value.rotation.x, 0.7071068f, 1e-6f);
    EXPECT_NEAR(eval.value.rotation.y, 0.7071068f, 1e-6f);
    EXPECT_NEAR(eval.value.rotation.z, 0.0f, 1e-6f);
    EXPECT_NEAR(eval.value.rotation.w, 0.0f, 1e-6f);
}

TEST(PolarDecomposition, FactorsIntoARotationAndAStretch) {
    using Rows = NdArray<Simd<float, 4>, 3>;
    // The input is built as R times S: the quarter turn has rows (0, -1, 0), (1, 0, 0), (0, 0, 1),
    // and with S = diag(1.5, 2, 0.5) the product has -2 in the first row and 1.5 in the second.
    // The fourth lane of each row is padding.
    const Rows F{Simd<float, 4>{0.0f, -2.0f, 0.0f, 0.0f}, Simd<float, 4>{1.5f, 0.0f, 0.0f, 0.0f},
                 Simd<float, 4>{0.0f, 0.0f, 0.5f, 0.0f}};
    Rows R;
    Rows S;
    ComputePolarDecomposition3x3(F, R, S);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            float rs = 0.0f;
            float rr = 0.0f;
            for (int k = 0; k < 3; ++k) {
                // rs is an entry of R S and must give back F; rr is an entry of R^T R and must
                // give the identity. These two and the symmetry of S hold for any input, while the
                // literal values after the loop fix this one.
                rs += R[i][k] * S[k][j];
                rr += R[k][i] * R[k][j];
            }
            EXPECT_NEAR(rs, F[i][j], 1e-5f);
            EXPECT_NEAR(rr, i == j ? 1.0f : 0.0f, 1e-5f);
            EXPECT_NEAR(S[i][j], S[j][i], 1e-6f);
        }
    }
    // The rotation by a quarter about z, the stretch diag(1.5, 2, 0.5).
    EXPECT_NEAR(R[0][1], -1.0f, 1e-6f);
    EXPECT_NEAR(R[1][0], 1.0f, 1e-6f);
    EXPECT_NEAR(S[0][0], 1.5f, 1e-6f);
    EXPECT_NEAR(S[1][1], 2.0f, 1e-6f);
    EXPECT_NEAR(S[2][2], 0.5f, 1e-6f);
}

// ---- node state

TEST_F(SoftActorTest, NodePositionsAreCheckedBeforeTheyReplaceTheDisplacements) {
    Actor* actor = Create(UnitCube());
    ASSERT_NE(actor, nullptr);
    const entt::entity e = EntityOf(actor);
    const auto& rest = Reg().get<CSimplicialMesh>(e).mesh->GetCoordinates();
    std::vector<float> positions;
    for (const auto& p : rest) {
        positions.insert(positions.end(), {p[0], p[1], p[2]});
    }
    auto& current = Reg().get<soft::SoftDisplacement>(e);
    auto& previous = Reg().get<soft::SoftDisplacementPrevious>(e);
    // Both displacement slices in one vector, so a single comparison shows that neither was
    // touched.
    const auto state = [&] {
        std::vector<float> all(current.Data(), current.Data() + current.Size());
        all.insert(all.end(), previous.Data(), previous.Data() + previous.Size());
        return all;
    };
    std::vector<float> moved = positions;
    for (size_t i = 0; i < moved.size(); ++i) {
        // A different offset for each dof, so swapped nodes or components would show.
        moved[i] += 0.01f * float(i);
    }
    Error error;
    actor->SetNodePositionsLocal(moved, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    for (size_t i = 0; i < moved.size(); ++i) {
        // The setter stores position minus rest position, the same float subtraction as here, so
        // equality is exact. The previous slice gets the same values, so the jump does not look
        // like motion during a step.
        EXPECT_EQ(current.Data()[i], moved[i] - positions[i]);
        EXPECT_EQ(previous.Data()[i], current.Data()[i]);
    }
    const std::vector<float> kept = state();
    std::vector<float> nan = positions;
    nan[4] = std::numeric_limits<float>::quiet_NaN();
    // Dropping the last value keeps the NaN at index 4, so this input is wrong in both ways and
    // shows which check comes first: the size.
    std::vector<float> shortNan(nan.begin(), nan.end() - 1);
    const struct {
        const char* what;
        std::vector<float> values;
        const char* message;
    } refusals[] = {
        {"one short", std::vector<float>(positions.begin(), positions.end() - 1), "Array size mismatch"},
        {"NaN", nan, "Node positions must be finite."},
        {"NaN and short", shortNan, "Array size mismatch"},
    };
    for (const auto& r : refusals) {
        Error refused;
        actor->SetNodePositionsLocal(r.values, refused);
        EXPECT_STREQ(refused.GetMessage(), r.message) << r.what;
        EXPECT_EQ(state(), kept) << r.what;
    }
    // Back at rest: zero displacements.
    actor->SetNodePositionsLocal(positions, error);
    // Also checks that the earlier refusals left nothing behind that the setter cannot overwrite.
    for (const float value : state()) {
        ASSERT_EQ(value, 0.0f);
    }
    // A failure already held: nothing changes, the message stays.
    Error earlier;
    TARVO_SET_ERROR(earlier, "earlier");
    // The body is at rest at this point, so the zeros below show that the valid positions were not
    // applied.
    actor->SetNodePositionsLocal(moved, earlier);
    actor->SetNodeVelocitiesLocal(std::vector<float>(24, 1.0f), earlier);
    actor->SetZeroDisplacementsAndVelocities(earlier);
    EXPECT_STREQ(earlier.GetMessage(), "earlier");
    for (const float value : state()) {
        ASSERT_EQ(value, 0.0f);
    }
    // A soft-skinned body refuses first, whatever else fails.
    Reg().emplace<TagSoftSkinnedActor>(e);
    Error skinned;
    actor->SetNodePositionsLocal(nan, skinned);
    EXPECT_STREQ(skinned.GetMessage(), "SetNodePositionsLocal is not supported for soft-skinned actors.");
    Error skinnedVelocity;
    // Three values are the wrong size as well, yet the message is about the kind of actor, so that
    // check runs before the size check.
    actor->SetNodeVelocitiesLocal(std::vector<float>(3, 1.0f), skinnedVelocity);
    EXPECT_STREQ(skinnedVelocity.GetMessage(), "SetNodeVelocitiesLocal is not supported for soft-skinned actors.");
}

TEST_F(SoftActorTest, NodeVelocitiesChangeNothingWhenEitherSliceIsMissing) {
    Actor* actor = Create(UnitCube());
    ASSERT_NE(actor, nullptr);
    const entt::entity e = EntityOf(actor);
    const std::vector<float> ones(24, 1.0f);
    Error error;
    actor->SetNodeVelocitiesLocal(ones, error);
    ASSERT_TRUE(error.IsOK());
    EXPECT_EQ(Reg().get<soft::SoftVelocity>(e).Data()[23], 1.0f);
    EXPECT_EQ(Reg().get<soft::SoftVelocityPrevious>(e).Data()[23], 1.0f);
    Error nan;
    std::vector<float> bad = ones;
    bad[0] = std::numeric_limits<float>::infinity();
    actor->SetNodeVelocitiesLocal(bad, nan);
    EXPECT_STREQ(nan.GetMessage(), "Node velocities must be finite.");
    Error size;
    // 21 values are seven whole nodes, so what is refused is the mismatch with the mesh, not a
    // broken triple.
    actor->SetNodeVelocitiesLocal(std::vector<float>(21, 2.0f), size);
    EXPECT_STREQ(size.GetMessage(), "Array size mismatch");
    // The current slice missing: the previous one keeps its values too.
    Reg().remove<soft::SoftVelocity>(e);
    Error missing;
    actor->SetNodeVelocitiesLocal(std::vector<float>(24, 2.0f), missing);
    EXPECT_STREQ(missing.GetMessage(), "Requires CVelocitySlice<real, TimeStep::Current>.");
    for (int32_t i = 0; i < 24; ++i) {
        ASSERT_EQ(Reg().get<soft::SoftVelocityPrevious>(e).Data()[i], 1.0f);
    }
}

TEST_F(SoftActorTest, TheResetStopsAtAMissingSlice) {
    Actor* actor = Create(UnitCube());
    ASSERT_NE(actor, nullptr);
    const entt::entity e = EntityOf(actor);
    Error error;
    actor->SetNodeVelocitiesLocal(std::vector<float>(24, 1.0f), error);
    {
        // Limited to this block because removing or adding components can move others in the
        // registry, which would leave the reference dangling.
        auto& shifted = Reg().get<soft::SoftDisplacement>(e);
        std::fill(shifted.Data(), shifted.Data() + shifted.Size(), 0.5f);
    }
    Reg().remove<soft::SoftDisplacementPrevious>(e);
    actor->SetZeroDisplacementsAndVelocities(error);
    EXPECT_STREQ(error.GetMessage(), "CDisplacementSlice<real, TimeStep::Previous> required.");
    // The displacements and velocities that do exist keep their values, so the reset looks for
    // what it needs before it clears anything.
    EXPECT_EQ(Reg().get<soft::SoftDisplacement>(e).Data()[0], 0.5f);
    EXPECT_EQ(Reg().get<soft::SoftVelocity>(e).Data()[0], 1.0f);
    Reg().emplace<soft::SoftDisplacementPrevious>(e, 24);
    // The first Error now holds a message, and the reset does nothing when given one that has
    // already failed.
    Error again;
    actor->SetZeroDisplacementsAndVelocities(again);
    ASSERT_TRUE(again.IsOK()) << again.GetMessage();
    for (int32_t i = 0; i < 24; ++i) {
        ASSERT_EQ(Reg().get<soft::SoftDisplacement>(e).Data()[i], 0.0f);
        ASSERT_EQ(Reg().get<soft::SoftVelocity>(e).Data()[i], 0.0f);
        ASSERT_EQ(Reg().get<soft::SoftVelocityPrevious>(e).Data()[i], 0.0f);
    }
}

TEST_F(SoftActorTest, SetVelocityGivesEveryNodeTheLinearVelocityInTheLocalFrame) {
    Actor* actor = Create(UnitCube());
    ASSERT_NE(actor, nullptr);
    const entt::entity e = EntityOf(actor);
    Error spin;
    // The linear part alone would be acceptable, but the call is refused as a whole and the
    // velocity stays 0.
    actor->SetVelocity({1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.1f}, spin);
    EXPECT_STREQ(spin.GetMessage(), "Soft actors do not support setting angular velocity.");
    EXPECT_EQ(Reg().get<soft::SoftVelocity>(e).Data()[0], 0.0f);
    Error error;
    // With the root turned a quarter about z, the world direction (1, 0, 0) is (0, -1, 0) in the
    // local frame. The translation plays no part for a velocity.
    actor->SetRootTransform({Quaternion{0.0f, 0.0f, kSqrtHalf, kSqrtHalf}, {1.0f, 2.0f, 3.0f}}, error);
    actor->SetVelocity({1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const auto& v = Reg().get<soft::SoftVelocity>(e);
    for (int32_t i = 0; i < v.Size(); i += 3) {
        ASSERT_NEAR(v.Data()[i], 0.0f, 1e-6f);
        ASSERT_NEAR(v.Data()[i + 1], -1.0f, 1e-6f);
        ASSERT_NEAR(v.Data()[i + 2], 0.0f, 1e-6f);
    }
    // The getter answers in the world frame, so the value passed in comes back.
    EXPECT_EQ(actor->GetLinearVelocity(error), (NdArray<float, 3>{1.0f, 0.0f, 0.0f}));
}

TEST_F(SoftActorTest, DisplacementsRecentringAndMaterialThroughTheHandle) {
    Actor* actor = Create(UnitCube());
    ASSERT_NE(actor, nullptr);
    const entt::entity e = EntityOf(actor);
    Error error;
    const Span<const float> view = actor->GetDisplacements(error);
    ASSERT_EQ(view.size(), 24u);
    EXPECT_EQ(view.data(), Reg().get<soft::SoftDisplacement>(e).Data());
    std::vector<float> values(24, 0.25f);
    actor->SetDisplacements(values, error);
    ASSERT_TRUE(error.IsOK());
    // The view was taken before the change and still shows the new value: it looks at the live
    // slice, and setting copies into the same storage.
    EXPECT_EQ(view[23], 0.25f);
    Error size;
    actor->SetDisplacements(Span<const float>(values.data(), 23), size);
    EXPECT_STREQ(size.GetMessage(), "Incorrect displacements size.");
    values[3] = std::numeric_limits<float>::quiet_NaN();
    Error nan;
    actor->SetDisplacements(values, nan);
    EXPECT_STREQ(nan.GetMessage(), "Displacements must be finite.");
    // The input is checked as a whole before copying, so the entry keeps its earlier value.
    EXPECT_EQ(view[3], 0.25f);

    RecenteringParams recentering = actor->GetRecenteringParams();
    EXPECT_TRUE(recentering.useRecentering);
    recentering.translationEpsilon = 0.5f;
    actor->SetRecenteringParams(recentering, error);
    EXPECT_EQ(actor->GetRecenteringParams().translationEpsilon, 0.5f);

    SoftMaterialParams material = actor->GetSoftMaterialParams(error);
    EXPECT_EQ(material.density, 1000.0f);
    material.neoHookean.poissonRatio = 0.5f;
    Error invalid;
    actor->SetSoftMaterialParams(material, invalid);
    EXPECT_FALSE(invalid.IsOK());
    // The rejected record is not stored, so the ratio is still the default one.
    EXPECT_EQ(actor->GetSoftMaterialParams(error).neoHookean.poissonRatio, SoftMaterialParams{}.neoHookean.poissonRatio);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
}

// Boundary nodes suffice here: the box of a tetrahedral mesh with linear elements is spanned by
// them under this stretch.
TEST_F(SoftActorTest, TheBoundsAreTheBoxOfTheDisplacedBoundaryNodes) {
    Actor* actor = Create(PeerCube());
    ASSERT_NE(actor, nullptr);
    const entt::entity e = EntityOf(actor);
    auto& u = Reg().get<soft::SoftDisplacement>(e);
    // Stretched along x by 2 about x = 0, lifted by 1.
    const auto& rest = Reg().get<CSimplicialMesh>(e).mesh->GetCoordinates();
    for (size_t v = 0; v < rest.size(); ++v) {
        // A displacement equal to the rest x doubles it, so 0 to 0.5 becomes 0 to 1. The lift
        // takes z from 0.25 to 0.75 up to 1.25 to 1.75, and y stays as it was.
        u.Data()[3 * v] = rest[v][0];
        u.Data()[3 * v + 2] = 1.0f;
    }
    // Run by hand because writing to the slice directly does not refresh the bounds.
    ASSERT_TRUE(ecs::TryInvokeOnEntity(Reg(), e, &soft::UpdateBounds<TimeStep::Current>));
    Error error;
    const Aabb box = actor->GetAabbLocal(error);
    EXPECT_NEAR(box.min[0], 0.0f, 1e-6f);
    EXPECT_NEAR(box.max[0], 1.0f, 1e-6f);
    EXPECT_NEAR(box.min[1], 0.0f, 1e-6f);
    EXPECT_NEAR(box.max[1], 0.5f, 1e-6f);
    EXPECT_NEAR(box.min[2], 1.25f, 1e-6f);
    EXPECT_NEAR(box.max[2], 1.75f, 1e-6f);
}

// ---- queries

TEST_F(SoftActorTest, NodeAndSurfaceQueriesFollowTheDisplacements) {
    Actor* actor = Create(PeerCube());
    ASSERT_NE(actor, nullptr);
    const entt::entity e = EntityOf(actor);
    Error error;
    // Registering alone computes nothing: until a step has run the getter returns an empty view
    // and sets the error.
    actor->RegisterQuery(QueryType::NodePositions, error);
    EXPECT_TRUE(actor->GetNodePositions(error).empty());
    EXPECT_STREQ(error.GetMessage(), kNotAvailable);

    // The first Error holds the expected failure and would make the following calls do nothing.
    Error registered;
    actor->RegisterQueryAndCompute(QueryType::NodePositions, registered);
    actor->RegisterQueryAndCompute(QueryType::SurfaceNodeNormals, registered);
    ASSERT_TRUE(registered.IsOK()) << registered.GetMessage();
    const auto& rest = Reg().get<CSimplicialMesh>(e).mesh->GetCoordinates();
    const Span<const float> positions = actor->GetNodePositions(registered);
    ASSERT_EQ(positions.size(), 3 * rest.size());
    for (size_t v = 0; v < rest.size(); ++v) {
        for (int k = 0; k < 3; ++k) {
            // At zero displacement the position is the rest position to the bit.
            ASSERT_EQ(positions[3 * v + size_t(k)], rest[v][k]);
        }
    }
    // The cube's outward face normals at the nodes inside each face.
    const Span<const float> normals = actor->GetSurfaceNodeNormals(registered);
    const Span<const float> surface = actor->GetSurfaceNodePositions(registered);
    ASSERT_EQ(normals.size(), surface.size());
    const NdArray<float, 3> lo{0.0f, 0.0f, 0.25f};
    const NdArray<float, 3> hi{0.5f, 0.5f, 0.75f};
    int checked = 0;
    for (size_t s = 0; s < surface.size(); s += 3) {
        int onFace = -1;
        // Counts the cube faces the node lies on. Nodes on edges and corners belong to two or
        // three and have no single face normal, so they are skipped.
        int faces = 0;
        float sign = 0.0f;
        for (int k = 0; k < 3; ++k) {
            // The comparison is exact, as an undisplaced node has just its mesh coordinates. At
            // the lower side the outward direction is negative.
            if (surface[s + size_t(k)] == lo[k] || surface[s + size_t(k)] == hi[k]) {
                onFace = k;
                sign = surface[s + size_t(k)] == lo[k] ? -1.0f : 1.0f;
                ++faces;
            }
        }
        if (faces != 1) {
            continue;
        }
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(normals[s + size_t(k)], k == onFace ? sign : 0.0f, 1e-6f) << s;
        }
        ++checked;
    }
    // Each face has 11 * 11 nodes, and without its rim 9 * 9 = 81. The count makes sure the loop
    // did not skip everything and pass without a check.
    EXPECT_EQ(checked, 6 * 81);

    // New positions arrive with the next query update (a step of size 0).
    std::vector<float> moved(positions.begin(), positions.end());
    for (size_t i = 0; i < moved.size(); ++i) {
        moved[i] = 1.1f * moved[i] + 0.01f;
    }
    actor->SetNodePositionsLocal(moved, registered);
    // No time passes, so the body does not move, but the registered queries are computed again.
    _scene->Step(0.0);
    const Span<const float> after = actor->GetNodePositions(registered);
    ASSERT_EQ(after.size(), moved.size());
    for (size_t i = 0; i < moved.size(); ++i) {
        // Positions are stored as displacements, so they pass through a subtraction and an
        // addition of the rest position. The limit is one step to the next larger float at the
        // value asked for.
        ASSERT_LE(std::abs(after[i] - moved[i]), std::nextafter(std::abs(moved[i]), INFINITY) - std::abs(moved[i]))
            << i;
    }
}

TEST_F(SoftActorTest, SurfaceRegionsReportTheBottomNodesInMeshNumbering) {
    Actor* actor = Create(PeerCube());
    ASSERT_NE(actor, nullptr);
    Error error;
    actor->RegisterQueryAndCompute(QueryType::SurfaceNodePositions, error);
    actor->RegisterQueryAndCompute(QueryType::NodePositions, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    Aabb slab;
    slab.min = Simd<float, 4>{-1.0f, -1.0f, 0.2f, 1.0f};
    // The slab ends exactly at the height of the bottom layer, so the 11 * 11 = 121 nodes are
    // found just because the boundary counts as inside. The next layer, at 0.3, is out.
    slab.max = Simd<float, 4>{1.0f, 1.0f, 0.25f, 1.0f};
    const MeshDataView mesh = actor->GetMesh();
    std::vector<int> nodes;
    actor->ForEachNodeInAabb(slab, true, [&](int node, const NdArray<float, 3>& p) {
        EXPECT_EQ(p[2], 0.25f);
        // Looks the index up in the full mesh, where a surface-only numbering would give the wrong
        // node.
        EXPECT_EQ(mesh.coordinates[3 * size_t(node) + 2], 0.25f);
        nodes.push_back(node);
    }, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(nodes.size(), 121u);
    EXPECT_TRUE(std::is_sorted(nodes.begin(), nodes.end()));
    // All nodes, the slab included: the same 121 (the bottom layer has no interior nodes).
    std::vector<int> all;
    actor->ForEachNodeInAabb(slab, false, [&](int node, const NdArray<float, 3>&) { all.push_back(node); }, error);
    EXPECT_EQ(all, nodes);
    // A radius of 0.01 against a node spacing of 0.05 catches the centre node alone. It is an
    // interior node, so the search must cover more than the surface.
    Sphere ball{{0.25f, 0.25f, 0.5f}, 0.01f};
    int inside = 0;
    actor->ForEachNodeInSphere(ball, false, [&](int, const NdArray<float, 3>&) { ++inside; }, error);
    EXPECT_EQ(inside, 1);
}

TEST_F(SoftActorTest, AVisualMeshOfADeformableNeedsItsEmbedding) {
    Actor* actor = Create(UnitCube());
    ASSERT_NE(actor, nullptr);
    const entt::entity e = EntityOf(actor);
    // From here on failed assertions are collected in this list and do not end the process.
    auto& reports = testing::RecordAssertions();
    // The null second argument stands for the absent embedding, which a deformable body needs to
    // carry its visual nodes along.
    const CVisualMesh visual(Reg().get<CSurfaceMesh>(e).mesh, nullptr);
    CQueryNodePositions nodes;
    nodes.nodePositions.Resize(24, 0.0f);
    CQueryVisualNodePositions output;
    UpdateQueryVisualNodePositionsAndNormals(entt::exclude<CRodVisualMeshEmbedding>, ecs::OptionalTag<TagRigidActor>(false),
                                             ecs::OptionalTag<TagStaticActor>(false), visual, &nodes, output, nullptr);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "CQueryVisualNodePositions prerequisites for a deformable actor not satisfied.");
    // After the report nothing has been written, although the node positions themselves were
    // available.
    EXPECT_TRUE(output.positions.empty());
    // A static body's visual positions are its rest positions, filled once.
    UpdateQueryVisualNodePositionsAndNormals(entt::exclude<CRodVisualMeshEmbedding>, ecs::OptionalTag<TagRigidActor>(false),
                                             ecs::OptionalTag<TagStaticActor>(true), visual, nullptr, output, nullptr);
    ASSERT_EQ(output.positions.size(), 24u);
    // Entry 3 is the x coordinate of node 1, which rests at (1, 0, 0).
    EXPECT_EQ(output.positions[3], 1.0f);
}

// ---- element material

TEST_F(SoftActorTest, ElementMaterialOperationsCheckIndexTypeAndStrategy) {
    Actor* actor = Create(UnitCube());
    ASSERT_NE(actor, nullptr);
    const entt::entity e = EntityOf(actor);
    const char* const indexMessage =
        "Element index should be greater than or equal to zero and smaller than the number of elements.";
    Error error;
    // On a failure the getter returns a default record, so the Error is what tells it from a real
    // answer.
    EXPECT_EQ(experimental::GetSoftMaterialParamsField(actor, -1, error), SoftMaterialParams{});
    EXPECT_STREQ(error.GetMessage(), indexMessage);
    // Uses a throwaway Error, as the one above has already failed. Index 4 is the last of the five
    // elements.
    SoftMaterialParams element = experimental::GetSoftMaterialParamsField(actor, 4, *std::make_unique<Error>());
    element.neoHookean.youngsModulus = 2e5f;
    SoftMaterialParams otherType = element;
    otherType.type = SoftMaterialType::LinearElastic;
    SoftMaterialParams otherStrategy = element;
    otherStrategy.neoHookean.psdStrategy = MaterialPsdStrategy::AbsEigenProjection;
    const struct {
        SoftMaterialParams params;
        int index;
        const char* message;
    } refusals[] = {
        {element, 5, indexMessage},
        {otherType, 0, "Element material type must match the existing actor material type."},
        {otherStrategy, 0, "Element material PSD strategy must match the existing actor material PSD strategy."},
    };
    auto& weights = Reg().get<CActorConvergenceWeights>(e);
    for (const auto& r : refusals) {
        // Set before each attempt, so a refused call that still discarded the weights would be
        // caught.
        weights.isValid = true;
        Error refused;
        experimental::SetSoftMaterialParamsField(actor, r.params, r.index, refused);
        EXPECT_STREQ(refused.GetMessage(), r.message);
        EXPECT_TRUE(weights.isValid);
    }
    Error set;
    experimental::SetSoftMaterialParamsField(actor, element, 4, set);
    ASSERT_TRUE(set.IsOK()) << set.GetMessage();
    EXPECT_FALSE(weights.isValid);
    EXPECT_NEAR(experimental::GetSoftMaterialParamsField(actor, 4, set).neoHookean.youngsModulus, 2e5f, 0.1f);
    // The neighbouring element keeps the default stiffness, so the change went to one element and
    // not to the whole actor.
    EXPECT_NEAR(experimental::GetSoftMaterialParamsField(actor, 3, set).neoHookean.youngsModulus,
                SoftMaterialParams{}.neoHookean.youngsModulus, 0.1f);
    Error rigid;
    EXPECT_EQ(experimental::GetSoftMaterialParamsField(nullptr, 0, rigid), SoftMaterialParams{});
    EXPECT_STREQ(rigid.GetMessage(), "Invalid actor");
}

// ---- stages

TEST(SoftStageSystems, StageVelocitiesAndADivergedStage) {
    // Bare components without a scene or registry: the systems are plain functions and get
    // everything they work on as arguments. This is the second of two stages with a step of 0.5.
    CTimeIntegratorState state;
    state.stageStepSize = 0.5f;
    state.stageIndex = 1;
    CConvergenceStatus status;
    status.stageStatus = ConvergenceStatus::Converged;
    soft::SoftDisplacementStageStart start(3);
    start.Data()[0] = 1.0f;
    soft::SoftVelocityStageStart startVelocity(3);
    startVelocity.Data()[1] = 7.0f;
    soft::SoftDisplacement current(3);
    current.Data()[0] = 2.0f;
    current.Data()[2] = -1.0f;
    // Left empty, as the post-stage system has to size it to the displacement.
    soft::SoftVelocity velocity;
    CIntegrationDisplacementSlices displacements(3);
    soft::SoftVelocitySlices velocities(3);
    displacements.stages.emplace_back(3);
    displacements.stages.emplace_back(3);
    velocities.stages.emplace_back(3);
    velocities.stages.emplace_back(3);
    soft::EntityPostStage(entt::get<TagSoftActor>, entt::exclude<TagRomActor>, status, state, start, startVelocity,
                          current, velocity, displacements, velocities);
    ASSERT_EQ(velocity.Size(), 3);
    // Velocity is the change since the stage start over the stage step: (2 - 1) / 0.5 = 2, and for
    // the third dof (-1 - 0) / 0.5 = -2.
    EXPECT_EQ(velocity.Data()[0], 2.0f);
    EXPECT_EQ(velocity.Data()[2], -2.0f);
    EXPECT_EQ(displacements.stages[1].Data()[2], -1.0f);
    EXPECT_EQ(velocities.stages[1].Data()[0], 2.0f);
    // The result goes to the slot of the present stage index, so the slot of stage 0 is still
    // zero.
    EXPECT_EQ(displacements.stages[0].Data()[2], 0.0f);
    // The state from the converged call is left in place, so the values checked below can only be
    // there if the system overwrote them.
    status.stageStatus = ConvergenceStatus::Diverged;
    soft::EntityPostStage(entt::get<TagSoftActor>, entt::exclude<TagRomActor>, status, state, start, startVelocity,
                          current, velocity, displacements, velocities);
    // Diverged: the stage's start and its velocities, not the rest shape.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(current.Data()[i], start.Data()[i]);
        EXPECT_EQ(velocity.Data()[i], startVelocity.Data()[i]);
        EXPECT_EQ(displacements.stages[1].Data()[i], start.Data()[i]);
        EXPECT_EQ(velocities.stages[1].Data()[i], startVelocity.Data()[i]);
    }
    // The increment: current into previous, the current velocity zero, nothing resized.
    soft::SoftDisplacement u(3);
    u.Data()[1] = 4.0f;
    soft::SoftVelocity v(3);
    v.Data()[1] = 5.0f;
    soft::SoftDisplacementPrevious up(3);
    soft::SoftVelocityPrevious vp(3);
    soft::EntityIncrementStep(entt::get<TagSoftActor>, entt::exclude<TagRomActor>, u, v, up, vp);
    EXPECT_EQ(up.Data()[1], 4.0f);
    // The velocity is moved and not just copied: the previous slice gets 5 and the current one is
    // cleared, while the displacement stays as the starting guess of the next step.
    EXPECT_EQ(vp.Data()[1], 5.0f);
    EXPECT_EQ(v.Data()[1], 0.0f);
    EXPECT_EQ(u.Data()[1], 4.0f);
}

TEST_F(SoftActorTest, TheMassIsTheReferenceMassWhateverTheDeformation) {
    Actor* actor = Create(UnitCube());
    ASSERT_NE(actor, nullptr);
    Error error;
    std::vector<float> squashed(24);
    for (size_t i = 0; i < squashed.size(); ++i) {
        // Puts every node at (0, 0.3, 0.6), which collapses the body to a point. A mass taken from
        // the present volume would be 0.
        squashed[i] = 0.3f * float(i % 3);
    }
    actor->SetNodePositionsLocal(squashed, error);
    EXPECT_NEAR(actor->GetMass(error), 1000.0f, 1e-3f);
}

// A body term 1/2 k |u - u*|^2 per DOF in place of the soft body's own: every stage solves to u*,
// so the stage and step values follow from the integrators' coefficients alone.
class SoftStageStepTest : public SoftActorTest, public ::testing::WithParamInterface<IntegrationMethod> {};

TEST_P(SoftStageStepTest, AQuadraticBodyTermGivesTheHandComputedStageAndStepValues) {
    const IntegrationMethod method = GetParam();
    Error error;
    SolverParams solver = _scene->GetSolverParams();
    solver.integrationMethod = method;
    _scene->SetSolverParams(solver, error);
    _scene->SetGravity({0.0f, 0.0f, 0.0f});
    // In a fixed frame, so that the values are the stages' own.
    experimental::ExperimentalSoftActorParams fixedFrame;
    // Recentring would move part of the motion into the root and leave other numbers in the
    // slices.
    fixedFrame.useRecentering = false;
    Actor* actor = Create(UnitCube(), fixedFrame);
    ASSERT_NE(actor, nullptr);
    const entt::entity e = EntityOf(actor);
    constexpr float k = 1e6f;
    std::vector<float> target(24);
    for (size_t i = 0; i < target.size(); ++i) {
        // The pattern repeats after five dofs and the components after three, so mixed-up
        // components or neighbouring nodes do not cancel out.
        target[i] = 0.001f * float(i % 5 + 1);
    }
    solver::IslandAssemblyHooks hooks = solver::DefaultIslandAssemblyHooks();
    // Captures the targets by reference, so the vector has to outlive the steps taken below. The
    // function stands in for the soft body's assembly and fills the same outputs.
    hooks.softBody = [&](const AssemblyParams& params, Registry& registry, entt::entity entity) {
        auto& snle = registry.get<CActorSnle>(entity);
        // Clears what this assembly will write; the objective is then added to, so a missing reset
        // would carry old values along.
        snle.ResetForAssembly(params);
        const float* u = registry.get<soft::SoftDisplacement>(entity).Data();
        auto& blocks = std::get<0>(snle.fullDResidual);
        for (int i = 0; i < 24; ++i) {
            const float d = u[i] - target[size_t(i)];
            // The solver asks for the objective, the residual and its derivative separately, so
            // each is filled on request. They belong to one function: k d is the derivative of k
            // d^2 / 2, and k that of k d.
            if (params.assembleObjective) {
                snle.objective += 0.5 * k * double(d) * double(d);
            }
            if (params.assembleResidual) {
                snle.fullResidual.Data()[i] = k * d;
            }
            if (params.assembleDResidual) {
                // The diagonal entry of the node's own block.
                const int node = i / 3;
                const int64_t first = blocks._ptr[size_t(node)];
                const int64_t n = blocks._ptr[size_t(node) + 1] - first;
                int64_t slot = 0;
                // Finds the position of the diagonal block in this node's row. The loop has no end
                // check, as each node is coupled to itself and the entry is present.
                while (blocks._idx[size_t(first + slot)] != node) {
                    ++slot;
                }
                // The layout by scalar rows again: with first = 4, n = 4, slot = 1 and dof 4,
                // which is node 1 and component 1, the place is 36 + 12 + 3 + 1 = 52.
                blocks._v[size_t(first * 9 + (i % 3) * 3 * n + 3 * slot + i % 3)] = k;
            }
        }
    };
    // Placed in the registry's context before the first step, where the assembly finds them.
    Reg().ctx().emplace<solver::IslandAssemblyHooks>(hooks);
    constexpr double dt = 0.1;
    // The coefficient of the two-stage method, about 0.2929.
    const float gamma = 1.0f - 1.0f / std::sqrt(2.0f);
    // Per step: the factor of u* in the resulting velocity, times dt.
    std::vector<float> factors;
    switch (method) {
    case IntegrationMethod::BackwardEuler:
        // The first step goes from 0 to u* in dt, so the factor is 1. Afterwards the body is
        // already there and the velocity is 0.
        factors = {1.0f, 0.0f, 0.0f};
        break;
    case IntegrationMethod::BDF2:
        // Without history the first step is a backward Euler one. The second starts from
        // u1 - 1/3 (u0 - u1) = (4/3) u* with h = 2/3 dt: v = (-1/3 u*) / (2/3 dt); the third from u*.
        factors = {1.0f, -0.5f, 0.0f};
        break;
    // This branch serves DIRK22. The first factor is (0.5858 - 1) / 0.0858, about -4.83: the last
    // stage starts beyond the target and comes back, so the velocity is negative although the body
    // moved forward.
    default:
        // Stage 1 starts at (1 - gamma) / gamma u*, both stages with h = gamma dt; the result is
        // stage 1's. The later steps start at u*, and every stage stays there.
        factors = {(2.0f * gamma - 1.0f) / (gamma * gamma), 0.0f, 0.0f};
        break;
    }
    const auto& u = Reg().get<soft::SoftDisplacement>(e);
    const auto& v = Reg().get<soft::SoftVelocity>(e);
    for (size_t step = 0; step < factors.size(); ++step) {
        _scene->Step(dt);
        ASSERT_EQ(actor->GetConvergenceStatus(), ConvergenceStatus::Converged) << step;
        // The increment of the next step zeroes the current velocity: read it now.
        for (int i = 0; i < 24; ++i) {
            EXPECT_NEAR(u.Data()[i], target[size_t(i)], 1e-6f) << step << ": " << i;
            // For step 0 of backward Euler and a target of 0.003 this is 0.003 / 0.1 = 0.03.
            EXPECT_NEAR(v.Data()[i], factors[step] * target[size_t(i)] / float(dt), 1e-6f) << step << ": " << i;
        }
        if (method == IntegrationMethod::DIRK22) {
            // Stage 0 solved from the step start: its velocity (u* - u0) / (gamma dt).
            const auto& stage0 = Reg().get<soft::SoftVelocitySlices>(e).stages[0];
            // The first step starts from zero displacement and later ones from u*, so from step 1
            // on the expected stage velocity is 0.
            const float start = step == 0 ? 0.0f : 1.0f;
            EXPECT_NEAR(stage0.Data()[7], (1.0f - start) * target[7] / (gamma * float(dt)), 1e-6f);
        }
    }
}

// A method added here needs a branch of its own in the switch, or it is compared with the factors
// of DIRK22.
INSTANTIATE_TEST_SUITE_P(Integrators, SoftStageStepTest,
                         ::testing::Values(IntegrationMethod::BackwardEuler, IntegrationMethod::BDF2,
                                           IntegrationMethod::DIRK22));

// ---- pre-step

TEST_F(SoftActorTest, PinnedNodesBecomeLocalDisplacementsOfTheCurrentRoot) {
    Actor* actor = Create(UnitCube());
    ASSERT_NE(actor, nullptr);
    const entt::entity e = EntityOf(actor);
    auto& dirichlet = Reg().get<CDirichletBC<float>>(e);
    // A leftover entry without any pinned positions on the entity: the pre-step has to clear the
    // lists, not keep the old constraint.
    dirichlet.dofIndices.push_back(9);
    PreStepDeformableActorAsync(Reg(), e);
    EXPECT_TRUE(dirichlet.dofIndices.empty() && dirichlet.poseValues.empty() && dirichlet.poseIndices.empty());

    // Node 7 is at (1, 1, 1); node 1 at (1, 0, 0).
    auto& pinned = Reg().emplace<CDofPositionsBC>(e);
    pinned.dofIndices = {21, 22, 23, 3, 4, 5};
    pinned.poseIndices = {21, 22, 23, 3, 4, 5};
    // World positions: node 7 is held where it rests and node 1 one unit above its rest place, so
    // the displacements are all 0 but the last, which is 1.
    pinned.poseValues = {1.0f, 1.0f, 1.0f, 1.0f, 0.0f, 1.0f};
    // Three arbitrary entries, one per pinned row and column being beside the point: the check
    // below is that they are carried over.
    for (const int32_t entry : {1, 2, 3}) {
        pinned.matrixEntryIndices.push_back(entry);
    }
    PreStepDeformableActorAsync(Reg(), e);
    ASSERT_EQ(dirichlet.poseValues.size(), 6u);
    EXPECT_EQ(std::vector<float>(dirichlet.poseValues.begin(), dirichlet.poseValues.end()),
              std::vector<float>({0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f}));
    EXPECT_EQ(dirichlet.colValueIndices.size(), 3u);
    EXPECT_EQ(dirichlet.dofIndices[3], 3);
    // The root moved by d = (0, 2, 0) and turned a quarter about z: u = R^T (p - t) - X.
    Error error;
    // The targets are world positions and stay the same, but the displacements are local, so the
    // next pre-step has to work them out anew from the root.
    actor->SetRootTransform({Quaternion{0.0f, 0.0f, kSqrtHalf, kSqrtHalf}, {0.0f, 2.0f, 0.0f}}, error);
    PreStepDeformableActorAsync(Reg(), e);
    // Node 7: R^T (1, -1, 1) = (-1, -1, 1), minus (1, 1, 1).
    EXPECT_NEAR(dirichlet.poseValues[0], -2.0f, 1e-6f);
    EXPECT_NEAR(dirichlet.poseValues[1], -2.0f, 1e-6f);
    EXPECT_NEAR(dirichlet.poseValues[2], 0.0f, 1e-6f);
    // Gone again: empty.
    Reg().remove<CDofPositionsBC>(e);
    PreStepDeformableActorAsync(Reg(), e);
    EXPECT_TRUE(dirichlet.poseValues.empty());

    auto& reports = testing::RecordAssertions();
    auto& odd = Reg().emplace<CDofPositionsBC>(e);
    // Four dofs cannot be split into nodes of three, so positions cannot be turned into local
    // displacements.
    odd.poseIndices = {0, 1, 2, 3};
    odd.dofIndices = {0, 1, 2, 3};
    odd.poseValues = {0, 0, 0, 0};
    PreStepDeformableActorAsync(Reg(), e);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports[0].message, "Expected 3 DOFs per node");
    // After the report the lists are empty, so no partly converted constraint reaches the solver.
    EXPECT_TRUE(dirichlet.poseValues.empty());
}

// ---- state capture

TEST_F(SoftActorTest, CaptureKeepsTheEvaluatedRigidTransform) {
    Actor* actor = Create(UnitCube());
    ASSERT_NE(actor, nullptr);
    const entt::entity e = EntityOf(actor);
    auto& eval = Reg().get<CRigidTransformEval>(e);
    // Differs from the identity in both the turn and the translation, so restoring one part alone
    // would fail. The numbers go through the bytes unchanged, hence the exact comparison.
    const TransformRT captured{Quaternion{0.0f, 0.0f, kSqrtHalf, kSqrtHalf}, {0.5f, 0.25f, 0.125f}};
    eval.value = captured;
    Reg().get<CSkinnedEnergy>(e).hasGravity = true;
    Error error;
    DynamicArray<uint8_t> bytes;
    _scene->CaptureStateToBytes(bytes, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // Both components are changed after the capture. The restore has to bring back the first and
    // leave the second, which shows what the captured state covers.
    eval.value = TransformRT{};
    Reg().get<CSkinnedEnergy>(e).hasGravity = false;
    _scene->RestoreStateFromBytes(Span<const uint8_t>(bytes.data(), bytes.size()), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(Reg().get<CRigidTransformEval>(e).value, captured);
    // Not captured: stays as it was before the restore.
    EXPECT_FALSE(Reg().get<CSkinnedEnergy>(e).hasGravity);
}

} // namespace
} // namespace tarvo
