// Rod actors in a scene: creation and its checks, the dof and pose layouts, the stage systems that
// carry a pose through a step, the body assembly, and rods that sag, twist and fall as beam theory
// and free fall say.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "tarvo_core/solvers/actor_block_preconditioners.h"
#include "tarvo_core/tasks/task_scheduler.h"
#include "tarvo_core/utils/rotation_utils.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_constraint.h"
#include "tarvo_physics/tarvo_constraint_params.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_rod_params.h"
#include "tarvo_physics/tarvo_scene.h"

#include "system/tarvo_actor_convergence.h"
#include "contact/tarvo_point_cloud_contact.h"
#include "ecs/tarvo_ecs_invoke.h"
#include "ecs/tarvo_scene_components.h"
#include "rod/tarvo_rod.h"
#include "rod/tarvo_rod_actor.h"
#include "rod/tarvo_rod_skinning.h"
#include "ecs/tarvo_capture_attributes.h"
#include "scene/tarvo_scene_impl.h"
#include "soft/tarvo_soft.h"
#include "step/tarvo_island.h"
#include "step/tarvo_island_solution.h"
#include "system/tarvo_snle.h"
#include "testing/context_fixtures.h"
#include "testing/rod_fixtures.h"

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;
using Registry = entt::basic_registry<entt::entity>;

// Places the nodes on the x axis from 0 to `length` inclusive, so the spacing is length /
// (numNodes - 1): 11 nodes over 0.5 lie 0.05 apart and make 10 segments. At least two nodes are
// needed, since a single one would divide zero by zero and get a NaN coordinate.
std::vector<Vec3> StraightNodes(int numNodes, float length) {
    std::vector<Vec3> nodes;
    for (int i = 0; i < numNodes; ++i) {
        nodes.push_back({length * float(i) / float(numNodes - 1), 0.0f, 0.0f});
    }
    return nodes;
}

// Holds one context and one scene for a test and wraps the creation of shapes and actors, so that
// tests state just what they vary. It replaces the linear solver and sets gravity along -y; a test
// that must run at the scene's own solver settings has to build its context directly, as the stiff
// centimetre rod does.
class RodScene {
public:
    // The worker count goes straight to the context, which lets the thread tests run the same
    // scene with 0 and 15 workers. The integration method matters to tests that need a pose
    // history: BDF2 keeps two earlier poses.
    explicit RodScene(int workers = 0, IntegrationMethod method = IntegrationMethod::BackwardEuler)
        : _context(CreateContext(workers)) {
        _scene = _context->CreateScene("rods");
        // The parameters are read, changed in two places and written back, so tolerances and
        // iteration limits stay at the values the scene was created with.
        SolverParams solver = _scene->GetSolverParams();
        solver.linearSolver.solverType = LinearSolverType::LDLT;
        solver.integrationMethod = method;
        Error error;
        _scene->SetSolverParams(solver, error);
        // The helpers of this class check with EXPECT, not ASSERT: a fatal assertion returns from
        // the enclosing function without a value, which a constructor or a function returning a
        // handle cannot do. A failed helper therefore reports its message and the test runs on.
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        _scene->SetGravity({0.0f, -9.81f, 0.0f});
    }

    Scene* GetScene() { return _scene; }
    // Gives tests the components that the actor interface does not expose. The downcast is
    // unchecked and relies on the scene's concrete type being SceneImpl.
    Registry& Reg() { return static_cast<SceneImpl*>(_scene)->GetRegistry(); }

    // With `closed` set, the last node is joined back to the first by one more segment: three
    // nodes then give three segments, not two. The result is reported through a local Error, so a
    // shape failure shows up apart from whatever error the caller is testing for.
    ShapeHandle Polyline(const std::vector<Vec3>& nodes, bool closed) {
        Error error;
        const ShapeHandle shape = experimental::CreatePolylineShape(_context.get(), Span<const Vec3>(nodes.data(), nodes.size()),
                                                      Span<const Vec3>(), closed, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return shape;
    }

    // Leaves the verdict on `error` and on the returned pointer to the caller, because some tests
    // expect creation to be refused. The nodes stay in the rod's local frame; `at` moves the rod
    // through its root transform alone, so displacements read later are local too.
    Actor* CreateRod(const std::vector<Vec3>& nodes, bool closed, const experimental::RodMaterialParams& material,
                     bool gravity, Error& error, const TransformRT& at = TransformRT{}) {
        experimental::RodActorParams params;
        params.name = "rod";
        params.worldFromLocal = at;
        params.shape = Polyline(nodes, closed);
        params.material = material;
        params.hasGravity = gravity;
        return experimental::CreateRodActor(_scene, params, error);
    }

    // A rod shape that carries a tube of the radius around the nodes.
    ShapeHandle Tube(const std::vector<Vec3>& nodes, float radius, int segments) {
        Error error;
        const ModelData model = experimental::GenerateTubularRodModelData(nodes, {}, radius, segments, false, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        // The tube goes through a model shape and not through Polyline() because a rod is refused
        // useVisualMeshContact unless its shape brings a visual mesh and embedding data.
        const ShapeHandle shape = _context->CreateModelShape(model, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return shape;
    }

    ShapeHandle Box() {
        Error error;
        const ShapeHandle shape = testing::BoxSurfaceShape(_context.get(), {0, 0, 0}, {0.1f, 0.1f, 0.1f}, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return shape;
    }

    // The plane has normal +y and offset 0, so it is y = 0 and a node's world height is directly
    // its clearance from the ground. The landing test depends on this when it compares heights
    // with a few millimetres.
    Actor* Ground() {
        Error error;
        RigidActorParams floor;
        floor.isStatic = true;
        floor.shape = _context->CreatePlaneShape({0.0f, 1.0f, 0.0f}, 0.0f, error);
        Actor* ground = _scene->CreateRigidActor(floor, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return ground;
    }

    // A soft tetrahedron of edge 0.5 with its lowest corner at `corner`.
    Actor* SoftTetrahedron(const Vec3& corner) {
        // Flat x, y, z triples, 12 numbers for the four corners. The three edges leaving `corner`
        // run along +x, +y and +z, so the order 0, 1, 2, 3 has a positive signed volume of 0.5^3 /
        // 6, about 0.021.
        std::vector<float> coordinates;
        for (const Vec3& offset : {Vec3{0, 0, 0}, Vec3{0.5f, 0, 0}, Vec3{0, 0.5f, 0}, Vec3{0, 0, 0.5f}}) {
            for (int k = 0; k < 3; ++k) {
                coordinates.push_back(corner[k] + offset[k]);
            }
        }
        Error error;
        SoftActorParams params;
        params.name = "jelly";
        const std::vector<int> tetrahedron{0, 1, 2, 3};
        params.shape = _context->CreateTetMeshShape(coordinates, tetrahedron, error);
        Actor* actor = experimental::CreateSoftActor(_scene, params, {}, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return actor;
    }

    // The handle carries the entity's value, so the result is meaningful just in the registry of
    // the scene that created the actor.
    static entt::entity EntityOf(Actor* actor) { return static_cast<entt::entity>(actor->GetHandle().GetEntityValue()); }

private:
    // Declared before the scene pointer so that it exists when the constructor body asks it for a
    // scene. The scene is a plain pointer that this class does not release; it must not be used
    // after the context is gone.
    testing::ContextPtr _context;
    Scene* _scene = nullptr;
};

// Counts by walking the view, which works alike for views over one component and over several;
// entt offers the latter just an estimate of their size.
template <typename View> int Count(const View& view) {
    int n = 0;
    for ([[maybe_unused]] const entt::entity e : view) {
        ++n;
    }
    return n;
}

// ---- creation

TEST(RodActorCreation, RefusedParametersAddNoActor) {
    // `edit` is a plain function pointer, so the lambdas in the table may not capture anything.
    // Each edit starts from parameters that are otherwise valid, which ties the message to the
    // edited values.
    struct Case {
        const char* name;
        void (*edit)(experimental::RodActorParams&);
        const char* message;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A lambda without captures can still name a variable of static storage duration, but not the
    // local `nan`; this copy is what the NaN cases read.
    static float sNaN = nan;
    // The NaN rows matter because each ordered comparison with NaN is false: a check written as
    // `value <= 0` would let NaN through, while `!(value > 0)` refuses it.
    const Case cases[] = {
        {"zero stiffness and negative density",
         [](experimental::RodActorParams& p) {
             // Two values are invalid at once on purpose. The expected message names the
             // stiffness, so the row also pins the order of the checks: axial stiffness is
             // reported before linear density.
             p.material.axialStiffness = 0.0f;
             p.material.linearDensity = -1.0f;
         },
         "Invalid axial stiffness"},
        {"no torsion and no inertia",
         [](experimental::RodActorParams& p) {
             // The two zeros are refused as a pair and with a message of their own, not as an
             // invalid torsional stiffness or an invalid inertia.
             p.material.torsionalStiffness = 0.0f;
             p.material.rotationalInertia = 0.0f;
         },
         "Rotational inertia and torsional stiffness cannot both be zero."},
        {"NaN stiffness", [](experimental::RodActorParams& p) { p.material.axialStiffness = sNaN; },
         "Invalid axial stiffness"},
        {"NaN density", [](experimental::RodActorParams& p) { p.material.linearDensity = sNaN; },
         "Invalid linear density"},
        {"NaN rotational inertia", [](experimental::RodActorParams& p) { p.material.rotationalInertia = sNaN; },
         "Invalid rotational inertia"},
        {"NaN flexural stiffness", [](experimental::RodActorParams& p) { p.material.flexuralStiffness[1] = sNaN; },
         "Invalid flexural stiffness"},
        {"infinite mass damping",
         [](experimental::RodActorParams& p) {
             p.material.massDampingCoefficient = std::numeric_limits<float>::infinity();
         },
         "Invalid mass damping coefficient"},
        {"sphere collider", [](experimental::RodActorParams& p) { p.colliderType = ColliderType::Sphere; },
         "Collider type not supported for rod actors."},
        {"point-cloud collider of radius 0",
         [](experimental::RodActorParams& p) {
             p.colliderType = ColliderType::PointCloud;
             // The radius is left alone, so the row relies on its default not being positive. The
             // load factor is set to a usable value to keep it from being the reason for the
             // refusal.
             p.pointCloud.hashTableLoadFactor = 2.0f;
         },
         "Point-cloud collider radius must be positive."},
        {"visual-mesh contact without a visual mesh",
         [](experimental::RodActorParams& p) { p.useVisualMeshContact = true; },
         "useVisualMeshContact requires a rod shape with visual mesh and embedding data."},
    };
    // One scene serves all rows, so anything a refused creation left behind would also fail the
    // counts of the rows after it.
    RodScene rods;
    const std::vector<Vec3> nodes = StraightNodes(4, 1.0f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        experimental::RodActorParams params;
        params.shape = rods.Polyline(nodes, false);
        params.material = testing::BeamRodMaterial();
        c.edit(params);
        Error error;
        EXPECT_EQ(experimental::CreateRodActor(rods.GetScene(), params, error), nullptr);
        EXPECT_STREQ(error.GetMessage(), c.message);
        EXPECT_EQ(rods.GetScene()->GetNumActors(), 0);
        // No half-built entity is left behind.
        EXPECT_EQ(Count(rods.Reg().view<CActorInfo>()), 0);
        // The polyline component is counted as well as the actor info, so an entity abandoned at a
        // stage where it has one but not the other is still noticed.
        EXPECT_EQ(Count(rods.Reg().view<CPolylineMesh>()), 0);
    }
}

// Others collide with a rod through spheres around its nodes, each carrying half of the segments
// it touches; Auto asks for the same point cloud.
TEST(RodActorCreation, APointCloudColliderOnTheNodesSharesOutTheLength) {
    RodScene rods;
    for (const ColliderType type : {ColliderType::PointCloud, ColliderType::Auto}) {
        experimental::RodActorParams params;
        params.shape = rods.Polyline(StraightNodes(11, 0.5f), false);
        params.material = testing::BeamRodMaterial();
        params.colliderType = type;
        params.pointCloud.radius = 0.01f;
        params.pointCloud.hashTableLoadFactor = 2.0f;
        Error error;
        Actor* rod = experimental::CreateRodActor(rods.GetScene(), params, error);
        ASSERT_NE(rod, nullptr) << error.GetMessage();
        EXPECT_EQ(rod->GetColliderType(), ColliderType::PointCloud);
        const entt::entity e = RodScene::EntityOf(rod);
        EXPECT_TRUE((rods.Reg().all_of<TagUsePointCloudContact, CCollJacs<CollRole::Collider>, SpatialHashTable>(e)));
        // Contact dimension 1 means the points carry lengths, not areas; this is why their weights
        // can be summed to the length of the rod below.
        EXPECT_EQ(rods.Reg().get<CPointCloudColliderParams>(e).contactDimension, 1);
        const CColliderPointCloudDiscretization& cloud = rods.Reg().get<CColliderPointCloudDiscretization>(e);
        // Four dofs per node: three displacements followed by the twist. Node n thus starts at dof
        // 4n and its twist is dof 4n + 3, the indexing used throughout these tests.
        EXPECT_EQ(cloud.numDofsPerNode, 4);
        const auto& points = std::get<FemDiscretization<NodalColliderElement>>(cloud.discretization).femElements;
        ASSERT_EQ(points.size(), 11u);
        // Ten segments of 0.05 each give half to either end. Nodes 0 and 10 touch one segment and
        // get 0.025, the nine inner nodes touch two and get 0.05: 2 x 0.025 + 9 x 0.05 = 0.5. The
        // sum is taken in double so that rounding stays below the tolerance.
        double length = 0.0;
        for (const NodalColliderElement& point : points) {
            length += point.weight;
        }
        EXPECT_NEAR(length, 0.5, 1e-6);
        EXPECT_NEAR(points[0].weight, 0.025f, 1e-6f);
        EXPECT_NEAR(points[5].weight, 0.05f, 1e-6f);
    }
    EXPECT_EQ(rods.GetScene()->GetNumActors(), 2);
    // Sampled segments need not follow the rod's own segment quadrature.
    experimental::RodActorParams params;
    params.shape = rods.Polyline(StraightNodes(11, 0.5f), false);
    params.material = testing::BeamRodMaterial();
    params.colliderType = ColliderType::PointCloud;
    params.pointCloud.radius = 0.01f;
    params.pointCloud.hashTableLoadFactor = 2.0f;
    params.pointCloud.useSegmentQuadraturePoints = true;
    params.pointCloud.segmentElementType = 2;
    Error error;
    Actor* sampled = experimental::CreateRodActor(rods.GetScene(), params, error);
    ASSERT_NE(sampled, nullptr) << error.GetMessage();
    const auto& cloud = rods.Reg().get<CColliderPointCloudDiscretization>(RodScene::EntityOf(sampled));
    // Ten segments with three sampling points each under element type 2, in place of the 11 nodes.
    // The rod's own segment element type was not touched.
    EXPECT_EQ(GetNumColliderPoints(cloud), 30);
    // The parameters are those that have just worked, apart from this one value, so the refusal
    // can come from nothing else. The count below stays at three: two rods from the loop and the
    // sampled one.
    params.pointCloud.segmentElementType = 3;
    EXPECT_EQ(experimental::CreateRodActor(rods.GetScene(), params, error), nullptr);
    EXPECT_STREQ(error.GetMessage(), "Invalid segment element type.");
    EXPECT_EQ(rods.GetScene()->GetNumActors(), 3);
}

TEST(RodActorCreation, NegativeZeroDampingIsAccepted) {
    RodScene rods;
    experimental::RodMaterialParams material = testing::BeamRodMaterial();
    // Negative zero compares equal to zero and must pass, so the range check has to compare
    // values; one that looked at the sign bit would refuse it.
    material.massDampingCoefficient = -0.0f;
    material.stiffnessDampingCoefficient = -0.0f;
    Error error;
    EXPECT_NE(rods.CreateRod(StraightNodes(3, 1.0f), false, material, false, error), nullptr);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
}

TEST(RodActorCreation, ATriangleMeshShapeIsRefused) {
    testing::ContextPtr context(CreateContext(0));
    Scene* scene = context->CreateScene("rods");
    Error error;
    experimental::RodActorParams params;
    params.shape = testing::BoxSurfaceShape(context.get(), {0, 0, 0}, {1, 1, 1}, error);
    ASSERT_TRUE(error.IsOK());
    params.material = testing::BeamRodMaterial();
    EXPECT_EQ(experimental::CreateRodActor(scene, params, error), nullptr);
    EXPECT_STREQ(error.GetMessage(), "Cannot create actor. Requires a PolylineShape.");
    EXPECT_EQ(scene->GetNumActors(), 0);
}

TEST(RodActorCreation, LayoutOfAnOpenAndAClosedRod) {
    RodScene rods;
    Error error;
    Actor* open = rods.CreateRod(StraightNodes(2, 1.5f), false, testing::BeamRodMaterial(), false, error);
    ASSERT_NE(open, nullptr) << error.GetMessage();
    const entt::entity o = RodScene::EntityOf(open);
    // 8 dofs are two nodes of four. The pose is longer than the dofs because it also stores a
    // frame axis of three floats per element: 8 + 3 = 11 for one element. The closed triangle
    // below has three elements: 12 dofs and 12 + 3 x 3 = 21 pose values.
    EXPECT_EQ(rods.Reg().get<CActorDofInfo>(o).dofsSize, 8);
    EXPECT_EQ(rods.Reg().get<CActorDofInfo>(o).poseSize, 11);
    const auto& map = rods.Reg().get<CLocal2GlobalMap>(o).value;
    // The map has one row per node, not per segment: the stencil of a node reaches forward along
    // the rod and is cut off at the open end. The row of node 0 therefore covers both nodes, and
    // that of node 1 has just node 1 itself.
    ASSERT_EQ(map.GetNumElements(), 2);
    std::vector<int> row0(map.GetGlobalIndices(0).begin(), map.GetGlobalIndices(0).end());
    std::vector<int> row1(map.GetGlobalIndices(1).begin(), map.GetGlobalIndices(1).end());
    EXPECT_EQ(row0, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(row1, (std::vector<int>{4, 5, 6, 7}));
    // Each node has half of the one element.
    const auto& masses = rods.Reg().get<CNodalMasses>(o).values;
    ASSERT_EQ(masses.size(), 2u);
    // The rod weighs 0.1 x 1.5 = 0.15, and half of it goes to either node.
    EXPECT_FLOAT_EQ(masses[0], 0.075f);
    EXPECT_FLOAT_EQ(masses[1], 0.075f);
    // The views of the displacements are those of the poses.
    EXPECT_EQ(rods.Reg().get<CFinalDisplacementRef<TimeStep::Current>>(o).data,
              rods.Reg().get<CRodPose<TimeStep::Current>>(o).value.displacements.Data());
    // Alternative 1 of the variant is the block-sparse matrix whose row offsets, column indices
    // and blocks are read below. With another alternative active, std::get<1> would throw.
    EXPECT_EQ(rods.Reg().get<CActorSnle>(o).fullDResidual.index(), 1u);
    EXPECT_EQ(rods.Reg().get<CActorSnle>(o).fullPreconditionerHint, PreconditionerType::ILU0);

    const std::vector<Vec3> triangle = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    Actor* closed = rods.CreateRod(triangle, true, testing::BeamRodMaterial(), false, error);
    ASSERT_NE(closed, nullptr) << error.GetMessage();
    const entt::entity c = RodScene::EntityOf(closed);
    EXPECT_EQ(rods.Reg().get<CActorDofInfo>(c).dofsSize, 12);
    EXPECT_EQ(rods.Reg().get<CActorDofInfo>(c).poseSize, 21);
    // The closing segment counts: the sides are 1, sqrt(2) and 1, about 3.414 in all, which makes
    // a mass of about 0.341. Leaving out the segment from the last node to the first would give
    // about 0.241.
    const float perimeter = 2.0f + std::sqrt(2.0f);
    EXPECT_NEAR(closed->GetMass(error), 0.1f * perimeter, 1e-6f * 0.1f * perimeter);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    // The triangle lies in the xy plane, so the binormal at each corner points along z. A zero at
    // node 0 or node 2 would mean that the turn across the closure was not taken into account.
    for (const Vec3& b : rods.Reg().get<CReferenceNodeCurvatureBinormal>(c).values) {
        EXPECT_GT(std::abs(b[2]), 0.0f);
    }
    // The block storage is the pattern the element assembly scatters into: every node's
    // neighbours within two nodes (all three, wrapping, on the closed triangle).
    for (const entt::entity e : {o, c}) {
        const auto& hessian = std::get<1>(rods.Reg().get<CActorSnle>(e).fullDResidual);
        const auto& neighbours = rods.Reg().get<CNodalBasedStructure>(e).nodeNeighbours;
        EXPECT_EQ(std::vector<int>(hessian._ptr.begin(), hessian._ptr.end()),
                  std::vector<int>(neighbours.offsets.begin(), neighbours.offsets.end()));
        EXPECT_EQ(std::vector<int>(hessian._idx.begin(), hessian._idx.end()),
                  std::vector<int>(neighbours.targets.begin(), neighbours.targets.end()));
    }
    // All three nodes are neighbours of one another, so the matrix is full: 3 x 3 blocks. A
    // neighbour reached from both sides must still be stored once.
    EXPECT_EQ(std::get<1>(rods.Reg().get<CActorSnle>(c).fullDResidual).NumBlocks(), 9);
}

// A rod's contact samples are its segments' Gauss points, mapped onto the segments' two nodes;
// with useVisualMeshContact they are the tube surface's quadrature points instead, and the rod
// keeps no segment contact map.
TEST(RodActorCreation, ContactSamplesComeFromTheSegmentsOrTheTube) {
    RodScene rods;
    Error error;
    experimental::RodActorParams params;
    params.name = "closed";
    params.shape = rods.Polyline({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, true);
    params.material = testing::BeamRodMaterial();
    // Three Gauss points on each of the three segments make the nine samples expected below.
    params.segmentElementType = SegmentElementType::P1Q3;
    Actor* closed = experimental::CreateRodActor(rods.GetScene(), params, error);
    ASSERT_NE(closed, nullptr) << error.GetMessage();
    const entt::entity c = RodScene::EntityOf(closed);
    auto& r = rods.Reg();
    EXPECT_TRUE((r.all_of<TagUseContact, CFemSegmentDiscretization, CActorAsyncContactSemaphore,
                          CDeformablePointAsyncCollisionsResponse, CConservativeStepBounds>(c)));
    EXPECT_EQ(r.get<CContactSamples<TimeStep::Current>>(c).positions.size(), 9u);
    const auto& map = r.get<CContactLocal2GlobalMap>(c).value;
    ASSERT_EQ(map.GetNumElements(), 3);
    const auto last = map.GetGlobalIndices(2);
    // The closing segment runs from node 2 back to node 0, so its row holds dofs 8 to 11 and then
    // 0 to 3. The order follows the segment's own direction and is not sorted; sorting it would
    // swap the ends that the shape weights refer to.
    EXPECT_EQ(std::vector<int>(last.begin(), last.end()), (std::vector<int>{8, 9, 10, 11, 0, 1, 2, 3}));
    EXPECT_FALSE((r.any_of<TagUseVisualMeshContact, TagSkinnedContact, CFemSurfaceDiscretization>(c)));

    params.name = "tube";
    params.shape = rods.Tube(StraightNodes(5, 1.0f), 0.02f, 8);
    // The segment type has two points and the boundary type three, so the sample count below can
    // match 3 x triangles just when the samples come from the tube's surface.
    params.segmentElementType = SegmentElementType::P1Q2;
    params.useVisualMeshContact = true;
    params.boundaryElementType = ActorBoundaryElementType::P1Q3;
    Actor* tube = experimental::CreateRodActor(rods.GetScene(), params, error);
    ASSERT_NE(tube, nullptr) << error.GetMessage();
    const entt::entity t = RodScene::EntityOf(tube);
    EXPECT_TRUE((r.all_of<TagUseContact, TagUseVisualMeshContact, TagSkinnedContact, CSkinnedContactSnle,
                          CFemSurfaceDiscretization, CRodSkinningData, CRodDeformedVisualNodes>(t)));
    // The segment components must be absent, not merely unused: the samples are now points on the
    // tube, and a map from samples to segment nodes would no longer describe them.
    EXPECT_FALSE((r.any_of<CFemSegmentDiscretization, CContactLocal2GlobalMap, CContactNodalBasedStructure>(t)));
    const int triangles = r.get<CVisualMesh>(t).mesh->GetNumElements();
    auto& samples = r.get<CContactSamples<TimeStep::Current>>(t);
    EXPECT_EQ(samples.positions.size(), size_t(3 * triangles));
    // At rest the tube does not move its samples off the surface's own quadrature points.
    ecs::TryInvokeOnEntity(r, t, &rod::UpdateRodVisualMeshContactPositions<TimeStep::Current>);
    const auto& surface = std::get<1>(r.get<CFemSurfaceDiscretization>(t).value);
    // Samples are stored element after element with three points each, so point q of element el is
    // sample 3 el + q: point 1 of element 2 is sample 7. The comparison fixes this order as well
    // as the positions.
    for (size_t el = 0; el < surface.femElements.size(); ++el) {
        for (size_t q = 0; q < 3; ++q) {
            const Vec3& expected = surface.femElements[el].quadraturePositions[q];
            for (size_t k = 0; k < 3; ++k) {
                ASSERT_NEAR(samples.positions[3 * el + q][k], expected[k], 1e-6f) << el << " " << q;
            }
        }
    }
}

TEST(RodActorCreation, MassIsDensityTimesLength) {
    RodScene rods;
    Error error;
    std::vector<Vec3> nodes;
    for (int i = 0; i < 31; ++i) {
        nodes.push_back({0.1f * float(i), 0.05f * std::sin(0.3f * float(i)), 0.0f});
    }
    double length = 0.0;
    // The expected length is the sum of the straight chords, since the rod is a polyline and not
    // the smooth sine it is sampled from. It is summed in double because the tolerance is one part
    // in a million.
    for (size_t i = 1; i < nodes.size(); ++i) {
        length += std::hypot(double(nodes[i][0] - nodes[i - 1][0]), double(nodes[i][1] - nodes[i - 1][1]));
    }
    Actor* rod = rods.CreateRod(nodes, false, testing::BeamRodMaterial(), true, error);
    ASSERT_NE(rod, nullptr) << error.GetMessage();
    EXPECT_NEAR(rod->GetMass(error), 0.1 * length, 1e-6 * 0.1 * length);
    EXPECT_TRUE(error.IsOK());
}

// An open rod has one twist more than it has elements. The last one exists to keep four dofs per
// node, belongs to no element and may not receive a torque, while on a closed rod the same index
// belongs to the closing element.
TEST(RodActorCreation, TheLastTwistOfAnOpenRodTakesNoTorque) {
    RodScene rods;
    Error error;
    Actor* open = rods.CreateRod(StraightNodes(3, 1.0f), false, testing::BeamRodMaterial(), false, error);
    const std::vector<Vec3> triangle = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    Actor* closed = rods.CreateRod(triangle, true, testing::BeamRodMaterial(), false, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // Dof 11 is 4 x 2 + 3, the twist of node 2 in a rod of three nodes.
    const int last = 11;
    const float zero = 0.0f;
    const float half = 0.5f;
    // Zero on the padding dof is accepted, so a caller can write a full-length force array without
    // singling out the last entry; a nonzero value is what gets refused.
    open->SetExternalForcesOnDofs(Span<const int>(&last, 1), Span<const float>(&zero, 1), error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    open->SetExternalForcesOnDofs(Span<const int>(&last, 1), Span<const float>(&half, 1), error);
    EXPECT_STREQ(error.GetMessage(), "Attempting to apply external torque to non-physical padding DoF.");
    // Filled with ones so that the zero read back must have been written by the call. It also
    // shows that the refused 0.5 was not stored.
    std::vector<float> stored(12, 1.0f);
    Error read;
    open->GetExternalForces(Span<float>(stored.data(), stored.size()), read);
    EXPECT_EQ(stored[11], 0.0f);
    // A fresh Error, because `error` still holds the refusal from the open rod.
    Error onClosed;
    closed->SetExternalForcesOnDofs(Span<const int>(&last, 1), Span<const float>(&half, 1), onClosed);
    EXPECT_TRUE(onClosed.IsOK()) << onClosed.GetMessage();
}

TEST(RodActorCreation, PoseComponentsAreReflectedUnderTheirTemplateNames) {
    // The names are compared whole, with the namespace and the template argument spelled out, so
    // each time step gets a name of its own and the three instantiations cannot be mistaken for
    // one another.
    const auto& current = RIdidiveTypeTraits<CRodPose<TimeStep::Current>>::GetTypeInfo();
    const auto& stageStart = RIdidiveTypeTraits<CRodPose<TimeStep::StageStart>>::GetTypeInfo();
    const auto& previous = RIdidiveTypeTraits<CRodPose<TimeStep::Previous>>::GetTypeInfo();
    EXPECT_STREQ(current._nameWithNamespace, "tarvo::CRodPose<tarvo::TimeStep::Current>");
    EXPECT_STREQ(stageStart._nameWithNamespace, "tarvo::CRodPose<tarvo::TimeStep::StageStart>");
    EXPECT_STREQ(previous._nameWithNamespace, "tarvo::CRodPose<tarvo::TimeStep::Previous>");
    // Only the Current pose is captured.
    EXPECT_NE(current.GetAttribute(RIdidive::AttributeTypeId<attribute::CaptureState>()), nullptr);
    EXPECT_EQ(stageStart.GetAttribute(RIdidive::AttributeTypeId<attribute::CaptureState>()), nullptr);
    EXPECT_EQ(previous.GetAttribute(RIdidive::AttributeTypeId<attribute::CaptureState>()), nullptr);
}

TEST(RodActorCreation, ConvergenceWeightsFollowMassAndTwistInertia) {
    RodScene rods;
    Error error;
    Actor* rod = rods.CreateRod(StraightNodes(5, 1.0f), false, testing::BeamRodMaterial(), true, error);
    ASSERT_NE(rod, nullptr) << error.GetMessage();
    const entt::entity e = RodScene::EntityOf(rod);
    auto& weights = rods.Reg().get<CActorConvergenceWeights>(e);
    // Called directly on the new actor, without a step, so the weights follow from the creation
    // data alone.
    UpdateActorConvergenceWeights(rods.Reg(), e, rods.Reg().get<CActorSnle>(e), weights);
    ASSERT_TRUE(weights.isValid);
    ASSERT_EQ(weights.values.Rows(), 20);
    const float g = 9.81f;
    const float mass = 0.1f;
    const auto& masses = rods.Reg().get<CNodalMasses>(e).values;
    for (int node = 0; node < 5; ++node) {
        // The weight is the inverse of g^2 times total mass times nodal mass. End nodes weigh
        // 0.0125 and inner ones 0.025, which gives about 8.31 and 4.16: lighter nodes get the
        // larger weight, so the same acceleration error counts in proportion to mass.
        const float position = 1.0f / (g * g * mass) / masses[size_t(node)];
        EXPECT_NEAR(weights.values[4 * node], position, 1e-4f * position) << node;
        EXPECT_NEAR(weights.values[4 * node + 2], position, 1e-4f * position) << node;
    }
    // A straight rod has no curvature term: the twist weight is t / I_e with t = p1 / (p0 g^2 S).
    const float elementInertia = 1e-4f * 0.25f;
    // Each of the four elements is 0.25 long and has the inertia 1e-4 x 0.25 = 2.5e-5, so their
    // sum S is 1e-4. That gives t of about 0.104 and a twist weight of about 4156.
    const float t = 1e-4f / (0.1f * g * g * (4.0f * elementInertia));
    EXPECT_NEAR(weights.values[3], t / elementInertia, 1e-4f * t / elementInertia);
    // The last twist has no inertia to divide by. Its weight must be exactly zero, which takes it
    // out of the convergence norm without producing an infinity.
    EXPECT_EQ(weights.values[19], 0.0f);
}

// ---- stage systems

RodPose PoseOf(std::vector<float> u, std::vector<Vec3> axes) {
    RodPose pose;
    // Both sizes come from the arguments and are not checked against each other. The caller passes
    // four floats per node and one axis per element, so an open rod of n nodes needs n - 1 axes.
    pose.displacements.Resize(int32_t(u.size()));
    std::copy(u.begin(), u.end(), pose.displacements.Data());
    pose.frameAxes.Resize(axes.size());
    std::copy(axes.begin(), axes.end(), pose.frameAxes.begin());
    return pose;
}

// Builds an integrator state with just the fields that the stage functions under test are given,
// at a fixed stage step of 0.01. The three weight lists serve different phases: the step start, a
// later stage and the end of a step.
CTimeIntegratorState StateWith(int32_t numSteps, int32_t numStages, std::vector<float> stageWeights,
                               std::vector<float> finalWeights, std::vector<float> stepStartWeights = {}) {
    CTimeIntegratorState s;
    s.stageStepSize = 0.01f;
    s.numSteps = numSteps;
    s.numStages = numStages;
    // The vectors have a run-time length, so they are sized before the copy. An empty list leaves
    // a vector of length zero, which means that no weights are given, not that the weight is zero.
    const auto fill = [](Matrix<float, -1, 1>& v, const std::vector<float>& w) {
        v.Resize(int32_t(w.size()));
        std::copy(w.begin(), w.end(), v.Data());
    };
    fill(s.stageWeights, stageWeights);
    fill(s.finalWeights, finalWeights);
    fill(s.stepStartWeights, stepStartWeights);
    return s;
}

TEST(RodStageSystems, BDF2HistoryPushKeepsTheNewestFirst) {
    const std::vector<Vec3> nodes = StraightNodes(2, 1.0f);
    const Span<const Vec3> x(nodes.data(), nodes.size());
    CIntegrationRodPoses poses(2, false);
    CRodPose<TimeStep::Previous> previous(2, false);
    previous.value = PoseOf({0.1f, 0, 0, 0, 0.2f, 0, 0, 0}, {{0, 1, 0}});
    // Backward Euler first: one entry.
    rod::PrepareFirstStagePose(x, StateWith(1, 1, {}, {1.0f}, {1.0f}), poses, previous);
    ASSERT_EQ(poses.prevSteps.size(), 1u);
    // One entry with weight one makes the step start a plain copy of the previous pose, hence the
    // exact comparison.
    EXPECT_EQ(poses.stepStart.value.displacements[0], 0.1f);

    // BDF2 appends the moved entry and overwrites entry 0: [newest, older].
    previous.value.displacements[0] = 0.3f;
    // The weights 4/3 and -1/3 sum to one, so the combination equals the newest value plus the
    // second weight times (older - newest): 0.3 + 0.0667 = 0.3667, the same as 4/3 x 0.3 - 1/3 x
    // 0.1.
    rod::PrepareFirstStagePose(x, StateWith(2, 1, {}, {1.0f}, {1.3333334f, -0.33333334f}), poses, previous);
    ASSERT_EQ(poses.prevSteps.size(), 2u);
    // The order decides which weight meets which pose. Swapped entries would give 4/3 x 0.1 - 1/3
    // x 0.3 = 0.0333 where 0.3667 is due.
    EXPECT_EQ(poses.prevSteps[0].value.displacements[0], 0.3f);
    EXPECT_EQ(poses.prevSteps[1].value.displacements[0], 0.1f);
    // stepStart = p + w1 (older - p).
    EXPECT_NEAR(poses.stepStart.value.displacements[0], 0.3f - 0.33333334f * (0.1f - 0.3f), 1e-7f);
    // The axes stay unit and perpendicular to the (unchanged) tangent.
    EXPECT_NEAR(poses.stepStart.value.frameAxes[0][1], 1.0f, 1e-6f);

    // A third push keeps two entries and recycles the oldest.
    previous.value.displacements[0] = 0.5f;
    rod::PrepareFirstStagePose(x, StateWith(2, 1, {}, {1.0f}, {1.3333334f, -0.33333334f}), poses, previous);
    ASSERT_EQ(poses.prevSteps.size(), 2u);
    EXPECT_EQ(poses.prevSteps[0].value.displacements[0], 0.5f);
    EXPECT_EQ(poses.prevSteps[1].value.displacements[0], 0.3f);
}

TEST(RodStageSystems, OneWeightOfOneCopiesWhileAnyOtherCombines) {
    const std::vector<Vec3> nodes = StraightNodes(3, 1.0f);
    const Span<const Vec3> x(nodes.data(), nodes.size());
    CIntegrationRodPoses poses(3, false);
    // A stage pose whose axes are slightly off unit length: a copy keeps them bit for bit, a
    // combination carries them through the rotations.
    poses.stages.emplace_back();
    // The second axis is about 0.99 long, far enough from one that normalising it anywhere on the
    // way would change its bytes and be caught by the comparison below.
    poses.stages[0].value = PoseOf({0, 0.01f, 0, 0.1f, 0, 0.02f, 0, 0.05f, 0, 0.03f, 0, 0},
                                   {{0, 0.99999f, 0.001f}, {0, 0.7f, 0.7000001f}});
    poses.stepStart.value = PoseOf(std::vector<float>(12, 0.0f), {{0, 1, 0}, {0, 1, 0}});
    CRodPose<TimeStep::StageStart> out(3, false);
    rod::PrepareStagePose(x, StateWith(1, 2, {1.0f}, {}), poses, out);
    // 12 floats of four bytes each; the next line compares two axes of three floats. Comparing
    // bytes is stricter than comparing values, as it also tells 0 from -0.
    EXPECT_EQ(std::memcmp(out.value.displacements.Data(), poses.stages[0].value.displacements.Data(), 12 * 4), 0);
    EXPECT_EQ(std::memcmp(out.value.frameAxes.data(), poses.stages[0].value.frameAxes.data(), 2 * 12), 0);

    // The weight is close to one but not equal to it, so the shortcut must test for exactly one. A
    // tolerance here would silently copy the stage pose and drop the 0.1 percent.
    rod::PrepareStagePose(x, StateWith(1, 2, {0.999f}, {}), poses, out);
    EXPECT_NE(std::memcmp(out.value.displacements.Data(), poses.stages[0].value.displacements.Data(), 12 * 4), 0);
    // The step start has zero displacements, so what remains is the weighted stage value, 0.999 x
    // 0.01 = 0.00999.
    EXPECT_NEAR(out.value.displacements[1], 0.999f * 0.01f, 1e-9f);
    // Combined axes come from the step start's: unit length, twisted by 0.999 x 0.1 about the
    // displaced tangent.
    const Vec3& a = out.value.frameAxes[0];
    EXPECT_NEAR(a[0] * a[0] + a[1] * a[1] + a[2] * a[2], 1.0f, 1e-6f);
    // atan2 of z over y measures the turn from +y about +x. The displaced tangent leans away from
    // x by a slope of about 0.02 (0.01 over 0.5), which is small enough for the tolerance to
    // absorb.
    EXPECT_NEAR(std::atan2(a[2], a[1]), 0.0999f, 1e-4f);
}

TEST(RodStageSystems, ReversedTangentNegatesTheAxis) {
    const std::vector<Vec3> nodes = StraightNodes(2, 1.0f);
    const Span<const Vec3> x(nodes.data(), nodes.size());
    const std::vector<float> base(8, 0.0f);
    // Node 1 moves to x = -1: the element's tangent turns from +x to -x.
    const std::vector<float> delta = {0, 0, 0, 0, -2, 0, 0, 0};
    const Vec3 axis{0, 0.6f, 0.8f};
    std::vector<float> out(8, 0.0f);
    // The starting axis is (0, 0.6, 0.8), of unit length and perpendicular to the tangent. For
    // opposite tangents no single smallest rotation exists, so the result is a matter of
    // convention: the axis is negated.
    Vec3 outAxis{};
    rod::ApplyLieDeltaToPose(x, ConstDenseVectorViewOf<float>(base.data(), 8), Span<const Vec3>(&axis, 1),
                             ConstDenseVectorViewOf<float>(delta.data(), 8), DenseVectorViewOf<float>(out.data(), 8),
                             Span<Vec3>(&outAxis, 1));
    EXPECT_FLOAT_EQ(out[4], -2.0f);
    EXPECT_FLOAT_EQ(outAxis[0], 0.0f);
    EXPECT_FLOAT_EQ(outAxis[1], -0.6f);
    EXPECT_FLOAT_EQ(outAxis[2], -0.8f);
    // A zero-length element gives a zero axis, never NaN.
    const std::vector<float> collapse = {0, 0, 0, 0, -1, 0, 0, 0};
    // Node 1 moves from x = 1 onto node 0, so the element has no direction left to normalise. The
    // output buffers still hold the values of the reversed case, which means the zeros below must
    // be written, not merely left in place.
    rod::ApplyLieDeltaToPose(x, ConstDenseVectorViewOf<float>(base.data(), 8), Span<const Vec3>(&axis, 1),
                             ConstDenseVectorViewOf<float>(collapse.data(), 8),
                             DenseVectorViewOf<float>(out.data(), 8), Span<Vec3>(&outAxis, 1));
    EXPECT_EQ(outAxis[0], 0.0f);
    EXPECT_EQ(outAxis[1], 0.0f);
    EXPECT_EQ(outAxis[2], 0.0f);
}

// At the start of a step the twist is counted from the present frames, so the current twist
// returns to zero and the same amount is taken off the stored poses. Without this the differences
// between poses, from which the integrator forms rates, would jump by the twist of the last step.
TEST(RodStageSystems, IncrementRebasesTheTwistHistory) {
    CRodPose<TimeStep::Current> current(2, false);
    current.value.displacements[3] = 0.3f;
    current.value.displacements[0] = 0.25f;
    rod::RodVelocity velocity(8);
    velocity.value[1] = 2.0f;
    rod::RodPreviousVelocity previousVelocity(8);
    CRodPose<TimeStep::Previous> previous(2, false);
    CIntegrationRodPoses poses(2, false);
    // The stored twists 0.5 and 0.2 lose the current 0.3 and become 0.2 and -0.1; their distance
    // of 0.3 is unchanged. Displacements are not rebased: the 0.25 of dof 0 passes to the previous
    // pose as it is.
    for (const float twist : {0.5f, 0.2f}) {
        poses.prevSteps.emplace_back();
        poses.prevSteps.back().value = MakeZeroRodPose(2, false);
        poses.prevSteps.back().value.displacements[3] = twist;
    }
    rod::EntityIncrementStep(current, velocity, previousVelocity, previous, poses);
    EXPECT_EQ(current.value.displacements[3], 0.0f);
    EXPECT_FLOAT_EQ(poses.prevSteps[0].value.displacements[3], 0.2f);
    EXPECT_FLOAT_EQ(poses.prevSteps[1].value.displacements[3], -0.1f);
    EXPECT_EQ(previous.value.displacements[3], 0.0f);
    EXPECT_EQ(previous.value.displacements[0], 0.25f);
    EXPECT_EQ(previousVelocity.value[1], 2.0f);
    // The velocity is cleared after it has been handed to the previous velocity, so the order of
    // the two matters: clearing first would lose the 2.0 checked above.
    EXPECT_EQ(velocity.value[1], 0.0f);
}

TEST(RodStageSystems, DivergedStageKeepsTheStageStart) {
    CRodPose<TimeStep::Current> current(2, false);
    current.value = PoseOf({0.1f, 0.2f, 0, 0.3f, 0, 0, 0, 0}, {{0, 0, 1}});
    CRodPose<TimeStep::StageStart> stageStart(2, false);
    stageStart.value = PoseOf({0.05f, 0.15f, 0, 0.1f, 0, 0, 0, 0}, {{0, 1, 0}});
    rod::RodStageStartVelocity stageStartVelocity(8);
    // An arbitrary value that no difference of the poses gives; for dof 0 that would be (0.1 -
    // 0.05) / 0.01 = 5. Finding 65 after the diverged call proves that the velocity was copied and
    // not computed.
    stageStartVelocity.value[0] = 65.0f;
    rod::RodVelocity velocity(8);
    rod::RodVelocityBundle velocities(8);
    velocities.stages.emplace_back(velocity);
    CIntegrationRodPoses poses(2, false);
    poses.stages.emplace_back();
    poses.stages[0].value = MakeZeroRodPose(2, false);
    CConvergenceStatus status;
    status.stageStatus = ConvergenceStatus::Converged;
    rod::EntityPostStage(status, StateWith(1, 1, {}, {1.0f}), stageStart, stageStartVelocity, current, velocity,
                         velocities, poses);
    // A converged stage gets its velocity from the displacement over the stage: (0.2 - 0.15) /
    // 0.01 = 5. The stored stage receives the same velocity, and the current pose with its axis.
    EXPECT_FLOAT_EQ(velocity.value[1], 5.0f);
    EXPECT_FLOAT_EQ(velocities.stages[0].value[1], 5.0f);
    EXPECT_EQ(poses.stages[0].value.frameAxes[0][2], 1.0f);

    // Neither the reference shape nor at rest: where the stage began, at its velocities.
    status.stageStatus = ConvergenceStatus::Diverged;
    // The same objects go through the call again, so a diverged stage has to overwrite what the
    // converged one left behind: the current pose, the velocity and the stored copies of both. A
    // copy left out would carry the failed iterate into the later combination of stages.
    rod::EntityPostStage(status, StateWith(1, 1, {}, {1.0f}), stageStart, stageStartVelocity, current, velocity,
                         velocities, poses);
    for (int32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(current.value.displacements[i], stageStart.value.displacements[i]) << i;
        EXPECT_EQ(poses.stages[0].value.displacements[i], stageStart.value.displacements[i]) << i;
        EXPECT_EQ(velocity.value[i], stageStartVelocity.value[i]) << i;
        EXPECT_EQ(velocities.stages[0].value[i], stageStartVelocity.value[i]) << i;
    }
    EXPECT_EQ(current.value.frameAxes[0][1], 1.0f);
    EXPECT_EQ(poses.stages[0].value.frameAxes[0][1], 1.0f);
}

TEST(RodStageSystems, OpenRodPinsItsLastTwistAndPrescribedNodesBecomeLocal) {
    RodScene rods;
    Error error;
    // Rotated +90 degrees about z and moved: local x is world y.
    TransformRT at;
    at.rotation = AxisAngleToQuaternion({0, 0, 1}, 1.5707964f);
    at.translation = {1, 2, 3};
    Actor* open = rods.CreateRod(StraightNodes(3, 1.0f), false, testing::BeamRodMaterial(), false, error, at);
    ASSERT_NE(open, nullptr) << error.GetMessage();
    const std::vector<Vec3> closedNodes = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    Actor* closed = rods.CreateRod(closedNodes, true, testing::BeamRodMaterial(), false, error);
    ASSERT_NE(closed, nullptr) << error.GetMessage();
    PreStepRodActorAsync(rods.Reg(), RodScene::EntityOf(open));
    PreStepRodActorAsync(rods.Reg(), RodScene::EntityOf(closed));
    // Held by reference, so that the checks after the second pre-step see the rebuilt list through
    // the same name.
    const auto& pinned = rods.Reg().get<CDirichletBC<float>>(RodScene::EntityOf(open));
    ASSERT_EQ(pinned.dofIndices.size(), 1u);
    // 4 x 2 + 3, the padding twist of the third node. The rod pins it by itself, without any
    // condition set by a user; it has neither inertia nor stiffness, and its row in the system
    // would otherwise be empty. The closed rod has no such dof and pins nothing.
    EXPECT_EQ(pinned.dofIndices[0], 11);
    EXPECT_EQ(pinned.poseValues[0], 0.0f);
    EXPECT_FALSE(pinned.colValueIndices.empty());
    EXPECT_TRUE(rods.Reg().get<CDirichletBC<float>>(RodScene::EntityOf(closed)).dofIndices.empty());

    // Node 1 (rest x = 0.5 locally) held at world (1, 2.5, 3.25): local displacement (0, 0, 0.25);
    // the twist of node 0 held at zero.
    const int node[3] = {4, 5, 6};
    // Taking off the translation leaves (0, 0.5, 0.25), turning back by 90 degrees gives (0.5, 0,
    // 0.25) in local coordinates, and removing the rest position (0.5, 0, 0) leaves the
    // displacement (0, 0, 0.25). Three entries of one node must be converted together, because the
    // rotation mixes their components.
    const float position[3] = {1.0f, 2.5f, 3.25f};
    open->AddBoundaryConditionDofsWorld(Span<const int>(node, 3), Span<const float>(position, 3), error);
    const int twist = 3;
    const float zero = 0.0f;
    open->AddBoundaryConditionDofsWorld(Span<const int>(&twist, 1), Span<const float>(&zero, 1), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    PreStepRodActorAsync(rods.Reg(), RodScene::EntityOf(open));
    ASSERT_EQ(pinned.dofIndices.size(), 5u);
    // The conditions keep the order in which they were added, and the rod's own pin comes last.
    // The values use the same positions, so entry 3 of the values belongs to dof 3 and entry 2 to
    // dof 6.
    EXPECT_EQ(std::vector<int32_t>(pinned.dofIndices.begin(), pinned.dofIndices.end()),
              (std::vector<int32_t>{4, 5, 6, 3, 11}));
    EXPECT_NEAR(pinned.poseValues[0], 0.0f, 1e-6f);
    EXPECT_NEAR(pinned.poseValues[1], 0.0f, 1e-6f);
    EXPECT_NEAR(pinned.poseValues[2], 0.25f, 1e-6f);
    EXPECT_EQ(pinned.poseValues[3], 0.0f);
    // These indices have to ascend although the dof list {4, 5, 6, 3, 11} does not.
    EXPECT_TRUE(std::is_sorted(pinned.colValueIndices.begin(), pinned.colValueIndices.end()));
}

TEST(RodStageSystems, ARepairedDisplacementBufferTakesItsViewsAlong) {
    RodScene rods;
    Error error;
    Actor* rod = rods.CreateRod(StraightNodes(4, 1.0f), false, testing::BeamRodMaterial(), true, error);
    ASSERT_NE(rod, nullptr) << error.GetMessage();
    // One step first: the island and the pose offset that are read below belong to the actor's
    // place in a solved scene.
    rods.GetScene()->Step(0.01);
    auto& r = rods.Reg();
    const entt::entity e = RodScene::EntityOf(rod);
    const entt::entity island = r.get<CIslandMemberInfo>(e).island;
    // A pose whose displacements lost their length: the post-solution repair allocates anew.
    RodPose& pose = r.get<CRodPose<TimeStep::Current>>(e).value;
    // Four rows cannot hold the 16 displacements of four nodes, so writing the solution has to
    // allocate a new buffer, and any view of the old one would point to freed memory.
    pose.displacements = Matrix<float, -1, 1>(4);
    std::vector<float> solution(size_t(r.get<CIslandDofInfo>(island).solutionSize), 0.0f);
    const int32_t offset = r.get<CDofOffset>(e).poseOffset;
    // The solution vector spans the island, and this actor's slice starts at its pose offset.
    // Entry 5 in the slice is 4 x 1 + 1, the y displacement of node 1.
    solution[size_t(offset + 5)] = 0.125f;
    solver::PostNewSolutionLocalPipeline(r, island,
                                         DenseVectorViewOf<float>(solution.data(), int32_t(solution.size())));
    ASSERT_EQ(pose.displacements.Rows(), 16);
    EXPECT_EQ(pose.displacements[5], 0.125f);
    const auto& view = r.get<CFinalDisplacementRef<TimeStep::Current>>(e);
    EXPECT_EQ(view.data, pose.displacements.Data());
    EXPECT_EQ(view.count, 16);
    // Each time step has a buffer of its own; refreshing the current view must not redirect the
    // one of the stage start.
    EXPECT_EQ(r.get<CFinalDisplacementRef<TimeStep::StageStart>>(e).data,
              r.get<CRodPose<TimeStep::StageStart>>(e).value.displacements.Data());
}

// ---- body assembly

struct LaneBatch {
    // The operator evaluates eight stencils at once. An id may repeat, which the tests use to fill
    // the lanes with the one or two stencils they look at.
    NdArray<int, 8> ids{};
    // Indexed by dof first and lane second. The Hessian is a flat 12 x 12 array in the same
    // manner, so row 3, column 3 of lane 4 is hessian[3 * 12 + 3][4].
    rod::RodLaneDofs dofs{};
    BatchTypes<8>::Double energy{};
    rod::RodLaneDofs gradient{};
    rod::RodLaneHessian hessian{};
};

// The lanes' twelve dofs gathered from u through the padded map.
void Gather(LaneBatch& batch, Span<const int> map, const std::vector<float>& u) {
    // The padded map has 12 entries for each stencil, also where the rod ends: dof 4 of stencil 3
    // is entry 12 x 3 + 4 = 40. Padding entries repeat a real node, so the lookup stays inside u.
    for (int l = 0; l < 8; ++l) {
        for (int d = 0; d < 12; ++d) {
            batch.dofs[size_t(d)][l] = u[size_t(map[size_t(12 * batch.ids[l] + d)])];
        }
    }
}

// Runs the body terms on a rod of five nodes and four elements of 0.25, which makes 20 dofs. The
// scene is not stepped, so anything the integrator would normally set, such as the step size, must
// be written by the test.
class RodBodyTerms : public ::testing::Test {
protected:
    void SetUp() override {
        Error error;
        experimental::RodMaterialParams material = testing::BeamRodMaterial();
        material.massDampingCoefficient = 0.5f;
        _actor = _rods.CreateRod(StraightNodes(5, 1.0f), false, material, true, error);
        ASSERT_NE(_actor, nullptr) << error.GetMessage();
        _e = RodScene::EntityOf(_actor);
    }

    // Assembles the operator from spans over the actor's components. They refer to the registry's
    // storage, so components must not be added to or removed from the rod while the operator is in
    // use.
    rod::RodBodyOp Op(const NdArray<float, 3>& gravity, float h) {
        auto& r = _rods.Reg();
        const auto& polyline = r.get<CPolylineMesh>(_e);
        const auto& pose = r.get<CRodPose<TimeStep::Current>>(_e).value;
        const auto& start = r.get<CRodPose<TimeStep::StageStart>>(_e).value;
        const auto& masses = r.get<CNodalMasses>(_e).values;
        const auto& inertias = r.get<CElementRotationalInertias>(_e).values;
        // A member and not a local, because a span over it goes into the returned operator and has
        // to outlive this function. Twenty zeros mean that the stage starts at rest.
        _startVelocity.assign(20, 0.0f);
        return rod::MakeBatchedBodyOp(
            polyline.nodes, true, Span<const float>(masses.data(), masses.size()),
            Span<const float>(inertias.data(), inertias.size()),
            Span<const Vec3>(pose.frameAxes.data(), pose.frameAxes.size()), r.get<CReferenceElementFrameAxes>(_e).axes,
            r.get<CRodMaterialParams>(_e).value, gravity,
            Span<const float>(start.displacements.Data(), size_t(start.displacements.Rows())),
            Span<const float>(_startVelocity.data(), _startVelocity.size()),
            Span<const Vec3>(start.frameAxes.data(), start.frameAxes.size()), h);
    }

    Span<const int> Map() { return _rods.Reg().get<CLocal2GlobalMap>(_e).value.GetPaddedGlobalIndices(); }

    RodScene _rods;
    Actor* _actor = nullptr;
    entt::entity _e = entt::null;
    std::vector<float> _startVelocity;
};

TEST_F(RodBodyTerms, TheLastTwoStencilsOfAnOpenRod) {
    const float h = 0.01f;
    const rod::RodBodyOp op = Op({0, -9.81f, 0}, h);
    LaneBatch batch;
    // Lanes 0-3: stencil 3 (nodes 3, 4), lanes 4-7: stencil 4 (node 4 alone).
    for (int l = 0; l < 8; ++l) {
        batch.ids[l] = l < 4 ? 3 : 4;
    }
    std::vector<float> u(20, 0.0f);
    // The displacement of node 4 feeds two stencils: stencil 4 sees its inertia and damping,
    // stencil 3 the stretching of the element between nodes 3 and 4.
    u[16 + 0] = 0.01f;  // node 4 stretches its element
    u[16 + 3] = 0.2f;   // the last twist, which belongs to no element
    Gather(batch, Map(), u);
    ASSERT_TRUE(op(batch.ids, Map(), batch.dofs, &batch.energy, &batch.gradient, &batch.hessian, false));
    const float m4 = _rods.Reg().get<CNodalMasses>(_e).values[4];
    // The inertia contributes 1 / h^2 = 10000 and the mass damping 0.5 / h = 50. With m4 = 0.0125
    // the Hessian entry is 125.6, and the gradient for a displacement of 0.01 is about 1.256.
    const float inv = 1.0f / (h * h) + 0.5f / h;
    // Stencil 4: inertia, mass damping and gravity of node 4, no twist inertia, no stretching.
    EXPECT_NEAR(batch.gradient[0][4], m4 * inv * 0.01f, 1e-3f);
    // The gradient is the negative of the force, so gravity along -y appears as +0.0125 x 9.81,
    // about 0.123.
    EXPECT_NEAR(batch.gradient[1][4], -m4 * -9.81f, 1e-5f);
    EXPECT_EQ(batch.gradient[3][4], 0.0f);
    EXPECT_EQ(batch.hessian[3 * 12 + 3][4], 0.0f);
    EXPECT_NEAR(batch.hessian[0][4], m4 * inv, 1e-2f);
    // The stencil of the last node has no node ahead of it, so its second and third block are
    // padding and must stay exactly zero. They map to real dofs, and a value there would be
    // scattered onto them.
    for (int d = 4; d < 12; ++d) {
        EXPECT_EQ(batch.gradient[size_t(d)][4], 0.0f) << d;
    }
    // Stencil 3: the stretching of element 3 pulls node 3 towards +x and node 4 back.
    EXPECT_LT(batch.gradient[0][0], 0.0f);
    EXPECT_GT(batch.gradient[4][0], 0.0f);
    // Block 2 repeats block 0 and receives nothing.
    for (int d = 8; d < 12; ++d) {
        EXPECT_EQ(batch.gradient[size_t(d)][0], 0.0f) << d;
    }
}

TEST_F(RodBodyTerms, HessianAloneFormsNoGravityAndNoTarget) {
    const float h = 0.02f;
    const rod::RodBodyOp op = Op({0, -9.81f, 0}, h);
    LaneBatch batch;
    for (int l = 0; l < 8; ++l) {
        batch.ids[l] = 4;
    }
    std::vector<float> u(20, 0.0f);
    Gather(batch, Map(), u);
    // Null pointers for energy and gradient ask for the Hessian alone. The operator has to leave
    // out the terms that just those two need, without writing through the null pointers.
    ASSERT_TRUE(op(batch.ids, Map(), batch.dofs, nullptr, nullptr, &batch.hessian, false));
    const float m4 = _rods.Reg().get<CNodalMasses>(_e).values[4];
    // 0.0125 / 0.0004 + 0.0125 x 0.5 / 0.02 = 31.25 + 0.3125 = 31.56. Entry 13 on the next line is
    // row 1, column 1: inertia is the same in all directions.
    EXPECT_NEAR(batch.hessian[0][0], m4 / (h * h) + m4 * 0.5f / h, 1e-3f);
    EXPECT_NEAR(batch.hessian[13][0], m4 / (h * h) + m4 * 0.5f / h, 1e-3f);

    // Through the actor's system: the Hessian is refilled, the residual and objective untouched.
    auto& snle = _rods.Reg().get<CActorSnle>(_e);
    // Marker values: they survive just when the assembly neither adds to nor clears what it was
    // not asked for.
    snle.fullResidual[0] = 7.0f;
    snle.objective = 3.0;
    auto& state = _rods.Reg().get<CTimeIntegratorState>(_e);
    state.stageStepSize = h;
    AssemblyParams params;
    params.assembleObjective = false;
    params.assembleResidual = false;
    params.assembleDResidual = true;
    rod::AssembleBody(params, _rods.Reg(), _e);
    EXPECT_EQ(snle.fullResidual[0], 7.0f);
    EXPECT_EQ(snle.objective, 3.0);
    const auto& hessian = std::get<1>(snle.fullDResidual);
    // Block row 0's first block is (0, 0): its diagonal holds m0 / h^2 + alpha m0 / h plus stretching.
    const float m0 = _rods.Reg().get<CNodalMasses>(_e).values[0];
    // A lower bound, because damping and the elastic terms come on top of the inertia.
    EXPECT_GT(hessian.BlockValue(0, 0, 1, 1), m0 / (h * h));
    // A second assembly gives the same values: the Hessian was cleared first.
    const std::vector<float> first(hessian._v.begin(), hessian._v.end());
    rod::AssembleBody(params, _rods.Reg(), _e);
    EXPECT_EQ(std::vector<float>(hessian._v.begin(), hessian._v.end()), first);
}

TEST_F(RodBodyTerms, GravityIsTakenInTheRootFrame) {
    auto& r = _rods.Reg();
    // The local x axis now points along world y. Gravity has to be turned into this frame before
    // assembly, because the dofs of the rod are local.
    r.get<CRootTransform>(_e).worldFromLocal.rotation = AxisAngleToQuaternion({0, 0, 1}, 1.5707964f);
    r.ctx().get<CSceneGravity>().value = Simd<float, 4>{0.0f, -9.81f, 0.0f, 0.0f};
    r.get<CTimeIntegratorState>(_e).stageStepSize = 0.01f;
    // Mass damping off, zero displacements and velocities: the residual is gravity alone, and
    // -9.81 along world y is -9.81 along local x.
    r.get<CRodMaterialParams>(_e).value.massDampingCoefficient = 0.0f;
    AssemblyParams params;
    params.assembleObjective = true;
    params.assembleResidual = true;
    params.assembleDResidual = false;
    rod::AssembleBody(params, r, _e);
    const auto& residual = r.get<CActorSnle>(_e).fullResidual;
    const auto& masses = r.get<CNodalMasses>(_e).values;
    for (int node = 0; node < 5; ++node) {
        // The residual is minus the force, hence the positive sign: about 0.245 at inner nodes of
        // mass 0.025 and half of that at the two ends.
        EXPECT_NEAR(residual[4 * node + 0], masses[size_t(node)] * 9.81f, 1e-5f) << node;
        EXPECT_NEAR(residual[4 * node + 1], 0.0f, 1e-5f) << node;
    }
}

TEST_F(RodBodyTerms, ATripleOfForceEntriesIsOneVector) {
    auto& r = _rods.Reg();
    r.get<CRootTransform>(_e).worldFromLocal.rotation = AxisAngleToQuaternion({1, 1, 0}, 0.7f);
    r.get<CTimeIntegratorState>(_e).stageStepSize = 0.01f;
    AssemblyParams params;
    params.assembleObjective = false;
    params.assembleResidual = true;
    params.assembleDResidual = false;
    // Replaces the whole list of external forces, assembles again and returns a copy of the
    // residual. Subtracting the run without forces removes gravity and everything else that the
    // runs have in common.
    const auto residualWith = [&](std::vector<int32_t> dofs, std::vector<float> forces) {
        auto& external = r.get<CExternalForces>(_e);
        external.dofs = dofs;
        external.forces = forces;
        rod::AssembleBody(params, r, _e);
        const auto& residual = r.get<CActorSnle>(_e).fullResidual;
        return std::vector<float>(residual.Data(), residual.Data() + residual.Rows());
    };
    const std::vector<float> none = residualWith({}, {});
    const std::vector<float> inOrder = residualWith({4, 5, 6}, {1.0f, 2.0f, 3.0f});
    // The same force with its entries in another order: dof 5 still gets 2 and dof 4 still gets 1.
    // Entries must be matched to components by dof, not by their place in the list, or the
    // rotation would be applied to (2, 1, 3).
    const std::vector<float> swapped = residualWith({5, 4, 6}, {2.0f, 1.0f, 3.0f});
    const std::vector<float> torque = residualWith({7}, {1.5f});
    const NdArray<float, 3, 3> rot = QuaternionToRotationMatrix(r.get<CRootTransform>(_e).worldFromLocal.rotation);
    for (int k = 0; k < 3; ++k) {
        // R^T f, subtracted.
        const float local = rot(0, k) * 1.0f + rot(1, k) * 2.0f + rot(2, k) * 3.0f;
        EXPECT_NEAR(inOrder[size_t(4 + k)] - none[size_t(4 + k)], -local, 1e-5f) << k;
        EXPECT_NEAR(swapped[size_t(4 + k)], inOrder[size_t(4 + k)], 1e-5f) << k;
    }
    // A twist entry is a torque, not rotated.
    EXPECT_FLOAT_EQ(torque[7] - none[7], -1.5f);
    // The torque must not leak into the displacements of the same node, so the comparison is
    // exact.
    EXPECT_EQ(torque[4], none[4]);
}

// ---- physics

// A cantilever of 101 nodes along x, clamped by nodes 0 and 1 and the twist of element 0.
struct Cantilever {
    RodScene rods;
    Actor* actor = nullptr;

    // Builds the beam without holding it; a test that wants a cantilever calls Clamp(), and the
    // free-fall test leaves it out. Without gravity both the actor's flag and the scene's gravity
    // are switched off.
    explicit Cantilever(int workers = 0, bool gravity = true, float massDamping = 2.0f, int numNodes = 101,
                        float length = 1.0f)
        : rods(workers) {
        experimental::RodMaterialParams material = testing::BeamRodMaterial();
        material.massDampingCoefficient = massDamping;
        Error error;
        actor = rods.CreateRod(StraightNodes(numNodes, length), false, material, gravity, error);
        EXPECT_NE(actor, nullptr) << error.GetMessage();
        if (!gravity) {
            rods.GetScene()->SetGravity({0.0f, 0.0f, 0.0f});
        }
    }

    void Clamp() {
        Error error;
        // Nodes 0 and 1 at their rest positions (world x, y, z triples) and the twist of element 0.
        const int dofs[7] = {0, 1, 2, 4, 5, 6, 3};
        const float values[7] = {0, 0, 0, 0.01f, 0, 0, 0};
        // Set once and expected to hold through all later steps: after 300 of them the sag test
        // still finds node 1 at exactly zero.
        actor->AddPersistentBoundaryConditionDofsWorld(Span<const int>(dofs, 7), Span<const float>(values, 7), error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    }

    const RodPose& Pose() { return rods.Reg().get<CRodPose<TimeStep::Current>>(RodScene::EntityOf(actor)).value; }
    void Step(int n, double h) {
        for (int i = 0; i < n; ++i) {
            rods.GetScene()->Step(h);
        }
    }
};

TEST(RodPhysics, CantileverSagsAsBeamTheorySays) {
    Cantilever beam;
    beam.Clamp();
    // Three seconds of simulated time. The mass damping of 2 and the damping of backward Euler let
    // the beam settle, so that the last pose can be compared with a static formula.
    beam.Step(300, 0.01);
    const RodPose& pose = beam.Pose();
    const float tip = -pose.displacements[4 * 100 + 1];
    // w L'^4 / (8 EI) with the clamp half a segment ahead of node 1.
    const double w = 0.1 * 9.81;
    // With w = 0.981 and a flexural stiffness of 12 the two free lengths give 9.82e-3 and
    // 10.02e-3. The clamp acts somewhere between node 1 and the middle of the next segment, so the
    // tip has to lie between them, with 3 percent to spare.
    const double low = w * std::pow(0.99, 4) / (8 * 12.0);
    const double high = w * std::pow(0.995, 4) / (8 * 12.0);
    EXPECT_GT(tip, 0.97 * low);
    EXPECT_LT(tip, 1.03 * high);
    EXPECT_NEAR(tip, 9.92e-3, 0.03 * 9.92e-3);
    EXPECT_EQ(pose.displacements[4 * 1 + 1], 0.0f);
}

// The level-0 factor of an open rod's banded block is exact, so conjugate gradients under each
// actor's own preconditioner (ILU(0) for rods) are done after two iterations: capped there they
// step exactly as without a cap, while a preconditioner that is not exact, capped alike, leaves
// the beam far behind. The automatic solver factors the rod's island in its band instead: no
// iteration cap reaches it, and it steps as LDLT does, bit for bit.
TEST(RodPhysics, TwoPcgIterationsUnderTheRodsIlu0SolveEachNewtonStep) {
    // Runs the same sagging beam under a given solver, preconditioner and iteration cap, and
    // returns all its displacements. Each call builds a scene of its own, so no solver state
    // passes from one run to the next.
    const auto sag = [](LinearSolverType type, PreconditionerType preconditioner, int maxIter) {
        Cantilever beam(0, true, 2.0f, 51);
        SolverParams solver = beam.rods.GetScene()->GetSolverParams();
        solver.linearSolver.solverType = type;
        solver.linearSolver.preconditionerType = preconditioner;
        solver.linearSolver.maxIter = maxIter;
        Error error;
        beam.rods.GetScene()->SetSolverParams(solver, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        beam.Clamp();
        beam.Step(20, 0.01);
        // Asks for the concrete type, because a fallback to another preconditioner could still
        // converge and would leave the claim about ILU(0) untested.
        if (type == LinearSolverType::CG && preconditioner == PreconditionerType::PerActor) {
            const auto& snle = beam.rods.Reg().get<CActorSnle>(RodScene::EntityOf(beam.actor));
            using Ilu0 = ILU0ActorPrec<float, 4>;
            EXPECT_NE(dynamic_cast<const Ilu0*>(snle.fullPreconditioner.get()), nullptr);
        }
        const auto& u = beam.Pose().displacements;
        return std::vector<float>(u.Data(), u.Data() + u.Rows());
    };
    // The largest absolute difference over all dofs, twists included, so a single deviating node
    // is enough to show.
    const auto distance = [](const std::vector<float>& a, const std::vector<float>& b) {
        double d = 0.0;
        for (size_t i = 0; i < a.size(); ++i) {
            d = std::max(d, double(std::abs(a[i] - b[i])));
        }
        return d;
    };
    const std::vector<float> uncapped = sag(LinearSolverType::CG, PreconditionerType::PerActor, 1000);
    const std::vector<float> two = sag(LinearSolverType::CG, PreconditionerType::PerActor, 2);
    const std::vector<float> jacobi = sag(LinearSolverType::CG, PreconditionerType::BlockJacobi, 2);
    const std::vector<float> direct = sag(LinearSolverType::LDLT, PreconditionerType::PerActor, -1);
    const std::vector<float> automatic = sag(LinearSolverType::Auto, PreconditionerType::PerActor, 2);
    const double tip = std::abs(uncapped[4 * 50 + 1]);
    // The bounds below are fractions of the sag. A beam that did not move would make them
    // meaningless, so the test stops here if the tip sank less than a millimetre.
    ASSERT_GT(tip, 1e-3);
    EXPECT_LT(distance(two, uncapped), 1e-4 * tip);
    EXPECT_GT(distance(jacobi, uncapped), 0.5 * tip);
    // The same sag as the direct solve, within what the Newton tolerances leave.
    EXPECT_LT(distance(direct, uncapped), 0.05 * tip);
    EXPECT_EQ(automatic, direct);
}

TEST(RodPhysics, TorqueTwistsTheTipFrame) {
    Cantilever beam(0, false);
    beam.Clamp();
    Error error;
    // Element 99 is the last of the 100 elements. Dof 4 x 100 + 3 would be the padding twist,
    // which refuses a torque.
    const int dof = 4 * 99 + 3;
    const float torque = 5.0f;
    beam.actor->SetExternalForcesOnDofs(Span<const int>(&dof, 1), Span<const float>(&torque, 1), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    beam.Step(300, 0.01);
    const RodPose& pose = beam.Pose();
    const auto& reference = beam.rods.Reg().get<CReferenceElementFrameAxes>(RodScene::EntityOf(beam.actor)).axes;
    const Vec3& d1 = pose.frameAxes[99];
    const Vec3& r1 = reference[99];
    // The reference's second director, +x cross r1.
    const Vec3 r2{0.0f, -r1[2], r1[1]};
    // The signed angle about the axis: sine part along the second director, cosine part along the
    // first. Unlike an arc cosine it keeps the sign and stays accurate for small angles.
    const double angle = std::atan2(double(d1[0] * r2[0] + d1[1] * r2[1] + d1[2] * r2[2]),
                                    double(d1[0] * r1[0] + d1[1] * r1[1] + d1[2] * r1[2]));
    // The twist is held at element 0 and loaded at element 99, and their midpoints are 0.99 apart.
    // A torque of 5 over that length turns the frame by 5 x 0.99 / 10 = 0.495 for a torsional
    // stiffness of 10.
    EXPECT_NEAR(angle, 0.495, 0.01 * 0.495);
}

// The torsion case on a rod made from a tube: the tube's last ring turns with the rod's last
// frame, and stays turned once that twist is held and the torque is gone.
TEST(RodPhysics, TheTubeTurnsWithTheTwistedRod) {
    RodScene rods;
    rods.GetScene()->SetGravity({0.0f, 0.0f, 0.0f});
    experimental::RodActorParams params;
    params.name = "tube";
    params.shape = rods.Tube(StraightNodes(101, 1.0f), 0.02f, 8);
    params.material = testing::BeamRodMaterial();
    Error error;
    Actor* actor = experimental::CreateRodActor(rods.GetScene(), params, error);
    ASSERT_NE(actor, nullptr) << error.GetMessage();
    const int clamp[7] = {0, 1, 2, 4, 5, 6, 3};
    const float clampValues[7] = {0, 0, 0, 0.01f, 0, 0, 0};
    actor->AddPersistentBoundaryConditionDofsWorld(Span<const int>(clamp, 7), Span<const float>(clampValues, 7), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // Registered before the first step, so that the vertex positions are available when the angle
    // is read after the steps.
    actor->RegisterQuery(QueryType::VisualNodePositions, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const int twist = 4 * 99 + 3;
    float torque = 5.0f;
    actor->SetExternalForcesOnDofs(Span<const int>(&twist, 1), Span<const float>(&torque, 1), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();

    // The first vertex bound to the last element, and its rest offset from the rod's axis.
    const entt::entity e = RodScene::EntityOf(actor);
    const auto& embedding = *rods.Reg().get<CRodVisualMeshEmbedding>(e).embedding;
    // One weight per vertex means that entry v of the index array is the element of vertex v; the
    // search below relies on that and would need a stride otherwise.
    ASSERT_EQ(embedding.weightsPerNode, 1);
    const auto& rest = rods.Reg().get<CVisualMesh>(e).mesh->GetCoordinates();
    int vertex = -1;
    for (size_t v = 0; v < rest.size() && vertex < 0; ++v) {
        const Vec3& local = embedding.localCoordinates[v];
        // The distance from the axis must be well above zero, since a vertex on the axis has no
        // angle to measure. The ring's radius is 0.02, so its vertices pass the limit of 0.01.
        if (embedding.indices[v] == 99 && std::hypot(local[1], local[2]) > 0.01f) {
            vertex = int(v);
        }
    }
    ASSERT_GE(vertex, 0);
    // Compares the vertex's offset with its rest offset: the cross product gives the sine part,
    // the dot product the cosine part. The lengths cancel in atan2, so the tube's radius does not
    // enter.
    const auto angle = [&]() {
        Error read;
        const Span<const float> p = actor->GetVisualNodePositions(read);
        EXPECT_TRUE(read.IsOK()) << read.GetMessage();
        // The rod stays on the x axis: the offsets are the y, z parts.
        const double y0 = rest[size_t(vertex)][1];
        const double z0 = rest[size_t(vertex)][2];
        const double y = p[3 * size_t(vertex) + 1];
        const double z = p[3 * size_t(vertex) + 2];
        return std::atan2(y0 * z - z0 * y, y0 * y + z0 * z);
    };
    for (int i = 0; i < 300; ++i) {
        rods.GetScene()->Step(0.01);
    }
    const double turned = angle();
    EXPECT_NEAR(turned, 0.495, 0.01 * 0.495);

    // Held where it is: the twist increments of the last element stay zero.
    const float held = 0.0f;
    // Zero holds the frame where it is and does not turn it back, because the twist is counted
    // anew from the current frames at each step. The hold is set before the torque is removed, so
    // the rod has no step in which to unwind.
    actor->AddPersistentBoundaryConditionDofsWorld(Span<const int>(&twist, 1), Span<const float>(&held, 1), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    torque = 0.0f;
    actor->SetExternalForcesOnDofs(Span<const int>(&twist, 1), Span<const float>(&torque, 1), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    for (int i = 0; i < 200; ++i) {
        rods.GetScene()->Step(0.01);
        // Checked after every step, so a slow drift is reported with the step at which it leaves
        // the tolerance.
        ASSERT_NEAR(angle(), turned, 1e-3) << "step " << i;
    }
}

// A free rod of ten 1 cm segments, stiff against its weight (axial stiffness over the inertia of
// a step some 1e6), at the scene's own settings: it falls as a rigid body does under backward
// Euler, 4.954 m in 100 steps of 0.01 s, and stays straight, in two Newton iterations a stage.
// In single precision its Hessian misplaces the rigid motions by tens of percent (a tilt its
// stretch then resists), and once it has fallen a metre the rounding of its displacements
// strains it more than its weight loads it: neither may hold the fall.
TEST(RodPhysics, AStiffCentimetreRodFallsFreelyAndStaysStraight) {
    // Builds its own scene because RodScene would replace the linear solver, and this test is
    // about the settings a scene starts with.
    testing::ContextPtr context(CreateContext(0));
    Scene* scene = context->CreateScene("fall");
    scene->SetGravity({0.0f, -9.81f, 0.0f});
    experimental::RodMaterialParams material = testing::BeamRodMaterial();
    material.massDampingCoefficient = 0.0f;
    const std::vector<Vec3> nodes = StraightNodes(11, 0.1f);
    Error error;
    experimental::RodActorParams params;
    params.name = "rod";
    params.shape = experimental::CreatePolylineShape(context.get(), Span<const Vec3>(nodes.data(), nodes.size()),
                                                     Span<const Vec3>(), false, error);
    params.material = material;
    params.hasGravity = true;
    Actor* actor = experimental::CreateRodActor(scene, params, error);
    ASSERT_NE(actor, nullptr) << error.GetMessage();
    Registry& reg = static_cast<SceneImpl*>(scene)->GetRegistry();
    const int n = 100;
    const double h = 0.01;
    int stages = 0;
    int iterations = 0;
    for (int step = 0; step < n; ++step) {
        scene->Step(h);
        // The statistics are read after each step and summed up. The later check that the stages
        // equal the steps also shows that the rod formed one island with one stage per step;
        // without it the average would say little.
        for (const entt::entity island : reg.view<CIslandSolverStats>()) {
            for (const IslandStageSolverStats& stage : reg.get<CIslandSolverStats>(island).stages) {
                ++stages;
                iterations += stage.iterations;
            }
        }
    }
    const RodPose& pose = reg.get<CRodPose<TimeStep::Current>>(RodScene::EntityOf(actor)).value;
    // Backward Euler falls by g h^2 (1 + 2 + ... + n): 9.81 x 1e-4 x 5050 = 4.954, slightly more
    // than the 4.905 of g t^2 / 2.
    const double expected = -9.81 * h * h * n * (n + 1) / 2.0;
    double lowest = 0.0;
    // Starts below any height the rod can reach, so the first node replaces it. The lowest value
    // can start at zero, because the nodes all fall.
    double highest = -1e9;
    for (int node = 0; node < 11; ++node) {
        const double y = pose.displacements[4 * node + 1];
        EXPECT_NEAR(y, expected, 5e-3 * std::abs(expected)) << node;
        EXPECT_NEAR(pose.displacements[4 * node + 0], 0.0, 1e-4) << node;
        EXPECT_NEAR(pose.displacements[4 * node + 2], 0.0, 1e-4) << node;
        lowest = std::min(lowest, y);
        highest = std::max(highest, y);
    }
    // The spread between nodes is held to 0.1 mm, much tighter than the 25 mm allowed for the fall
    // itself: the rod may fall a little short as a whole, but it may not bend or tilt.
    EXPECT_LT(highest - lowest, 1e-4);
    ASSERT_EQ(stages, n);
    EXPECT_LE(double(iterations) / double(stages), 2.0);
}

TEST(RodPhysics, FreeFallMatchesBackwardEuler) {
    // Not clamped and without mass damping, so gravity and inertia are all that acts on it.
    Cantilever rod(0, true, 0.0f, 11);
    // The default tolerance stops a stage at a weighted residual of 1e-3 (accelerations to 1e-3
    // of g, the float solve of the stiff rod leaves a few 1e-5); a tight one lets Newton refine.
    SolverParams solver = rod.rods.GetScene()->GetSolverParams();
    solver.nonLinearSolver.absTol = 1e-7f;
    Error error;
    rod.rods.GetScene()->SetSolverParams(solver, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const double h = 0.01;
    const int n = 20;
    rod.Step(n, h);
    const RodPose& pose = rod.Pose();
    // Backward Euler: v_k = v_{k-1} - g h, x_k = x_{k-1} + h v_k.
    const double expected = -9.81 * h * h * n * (n + 1) / 2.0;
    for (int node = 0; node < 11; ++node) {
        // After 20 steps the expected fall is 9.81 x 1e-4 x 210 = 0.206, against 0.196 from the
        // exact formula. The tolerance of 1e-4 relative is far below that gap, so the test tells
        // the two apart.
        EXPECT_NEAR(pose.displacements[4 * node + 1], expected, 1e-4 * std::abs(expected)) << node;
        EXPECT_NEAR(pose.displacements[4 * node + 0], 0.0, 1e-6) << node;
    }
}

TEST(RodPhysics, RodsLandOnTheGroundBesideABodyThatDoes) {
    RodScene rods;
    rods.Ground();
    Error error;
    RigidActorParams body;
    body.shape = rods.Box();
    body.mass = 1.0f;
    body.worldFromLocal.translation = {2.0f, 0.0f, 0.0f};
    Actor* box = rods.GetScene()->CreateRigidActor(body, error);
    TransformRT above;
    above.translation = {0.0f, 0.5f, 0.0f};
    experimental::RodMaterialParams material = testing::BeamRodMaterial();
    // Mass damping acts on the velocity of the nodes and would slow the fall; without it the rod
    // reaches the ground well within the 50 steps.
    material.massDampingCoefficient = 0.0f;
    Actor* rod = rods.CreateRod(StraightNodes(11, 1.0f), false, material, true, error, above);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    for (int i = 0; i < 50; ++i) {
        rods.GetScene()->Step(0.01);
    }
    // Free fall would have taken the rod 1.25 m down, through the ground: it lies on it instead,
    // every node within a few millimetres of the plane, and the box rests beside it.
    const RodPose& pose = rods.Reg().get<CRodPose<TimeStep::Current>>(RodScene::EntityOf(rod)).value;
    for (int node = 0; node < 11; ++node) {
        const float height = 0.5f + pose.displacements[4 * node + 1];
        // Both bounds are needed: the lower one shows that the plane held the rod, the upper one
        // that the rod has landed and is not still falling or bouncing.
        EXPECT_GT(height, -3e-3f) << node;
        EXPECT_LT(height, 3e-3f) << node;
    }
    const TransformRT boxPose = box->GetCenterOfMassTransform(error);
    EXPECT_GT(boxPose.translation[1], 0.0f);
    EXPECT_LT(boxPose.translation[1], 0.1f);
    EXPECT_NE(rods.GetScene()->GetSolverStats().worstConvergenceStatus, 3);
}

TEST(RodPhysics, ASoftBodyInTheSameSceneLeavesTheRodsFallAlone) {
    // Rods and soft bodies share the island pipelines: each kind's slice of a step must stay its
    // own, so the rod falls as it does alone and so does the soft body beside it.
    RodScene rods;
    experimental::RodMaterialParams material = testing::BeamRodMaterial();
    material.massDampingCoefficient = 0.0f;
    Error error;
    Actor* rod = rods.CreateRod(StraightNodes(11, 1.0f), false, material, true, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // The rod spans x from 0 to 1 and the body begins at x = 3, so the two never touch and any
    // influence would have to come through the shared solver data.
    Actor* soft = rods.SoftTetrahedron({3.0f, 0.0f, 0.0f});
    ASSERT_NE(soft, nullptr);
    SolverParams solver = rods.GetScene()->GetSolverParams();
    // As in the free-fall test, the default tolerance would stop Newton too early for an accuracy
    // of 1e-4.
    solver.nonLinearSolver.absTol = 1e-7f;
    rods.GetScene()->SetSolverParams(solver, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const int n = 10;
    for (int i = 0; i < n; ++i) {
        rods.GetScene()->Step(0.01);
    }
    const RodPose& pose = rods.Reg().get<CRodPose<TimeStep::Current>>(RodScene::EntityOf(rod)).value;
    // 9.81 x 1e-4 x 55 = 0.0540. Both bodies are measured against this one value, since free fall
    // depends on neither mass nor stiffness.
    const double expected = -9.81 * 1e-4 * n * (n + 1) / 2.0;
    for (int node = 0; node < 11; ++node) {
        EXPECT_NEAR(pose.displacements[4 * node + 1], expected, 1e-4 * std::abs(expected)) << node;
    }
    // The soft body's fall goes into its root transform (recentring); its local displacements stay
    // those of an unstrained body.
    const auto& u = rods.Reg().get<soft::SoftDisplacement>(RodScene::EntityOf(soft));
    // Four nodes with three displacements each; soft bodies have no twist dof, so a slice laid out
    // like a rod's would have 16.
    ASSERT_EQ(u.Size(), 12);
    for (int i = 0; i < 12; ++i) {
        EXPECT_NEAR(u.Data()[i], 0.0f, 1e-6f) << i;
    }
    const TransformRT& root = rods.Reg().get<CRootTransform>(RodScene::EntityOf(soft)).worldFromLocal;
    EXPECT_NEAR(root.translation[1], expected, 1e-4 * std::abs(expected));
    EXPECT_NEAR(root.translation[0], 0.0f, 1e-6f);
    EXPECT_EQ(rod->GetConvergenceStatus(), ConvergenceStatus::Converged);
}

// ---- a constraint on a real rod

TEST(RodConstraints, ElementRotationToRigidFollowsTheRodsTwist) {
    RodScene rods;
    Error error;
    Actor* rod = rods.CreateRod(StraightNodes(4, 1.0f), false, testing::BeamRodMaterial(), false, error);
    ASSERT_NE(rod, nullptr) << error.GetMessage();
    RigidActorParams body;
    body.shape = rods.Box();
    body.mass = 1.0f;
    Actor* box = rods.GetScene()->CreateRigidActor(body, error);
    ASSERT_NE(box, nullptr) << error.GetMessage();
    RodElementRotationToRigidConstraintParams params;
    params.stiffness = 100.0f;
    params.rigidActor = box->GetHandle();
    params.rodActor = rod->GetHandle();
    params.elementIndex = 1;
    Constraint* constraint = rods.GetScene()->CreateRodElementRotationToRigidConstraint(params, error);
    ASSERT_NE(constraint, nullptr) << error.GetMessage();
    // At creation the element sits at its reference rotation.
    DynamicArray<float> residual = constraint->EvaluateConstraint();
    // Three components, one for each axis of the relative rotation.
    ASSERT_EQ(residual.size(), 3u);
    for (const float r : residual) {
        EXPECT_NEAR(r, 0.0f, 1e-6f);
    }
    // Element 1's frame turned by 0.2 rad about its tangent (+x): the residual turns with it.
    auto& axes = rods.Reg().get<CRodPose<TimeStep::Current>>(RodScene::EntityOf(rod)).value.frameAxes;
    // A copy and not a reference, because the loop below overwrites the axis while it still reads
    // the old components.
    const Vec3 before = axes[1];
    const Vec3 r2{0.0f, -before[2], before[1]};
    for (int k = 0; k < 3; ++k) {
        // cos d1 + sin d2 turns the axis within the plane across the tangent, so it keeps its unit
        // length and stays perpendicular to the element.
        axes[1][k] = std::cos(0.2f) * before[k] + std::sin(0.2f) * r2[k];
    }
    // Evaluated without a step in between, so the constraint has to read the current pose and not
    // a value kept from its creation.
    residual = constraint->EvaluateConstraint();
    float norm = 0.0f;
    for (const float r : residual) {
        norm += r * r;
    }
    // A loose bound well under the turn of 0.2 rad: it asks for a clear response and leaves the
    // scaling of the residual open.
    EXPECT_GT(std::sqrt(norm), 0.05f);
}

// ---- capture and threads

TEST(RodCapture, RestoreGivesBackTheCurrentPoseAndTheHistory) {
    // BDF2 combines two earlier poses, so there is a history that has to be restored along with
    // the current pose. Under backward Euler the test would cover just one entry.
    RodScene rods(0, IntegrationMethod::BDF2);
    Error error;
    Actor* actor = rods.CreateRod(StraightNodes(11, 1.0f), false, testing::BeamRodMaterial(), true, error);
    ASSERT_NE(actor, nullptr) << error.GetMessage();
    const entt::entity e = RodScene::EntityOf(actor);
    for (int i = 0; i < 5; ++i) {
        rods.GetScene()->Step(0.01);
    }
    const StateHandle state = rods.GetScene()->CaptureState(error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // Lines up the displacements and axes of the current pose, followed by those of each stored
    // earlier pose. The order of the history is part of the result, so restoring its entries
    // swapped would also fail.
    const auto snapshot = [&] {
        const RodPose& pose = rods.Reg().get<CRodPose<TimeStep::Current>>(e).value;
        std::vector<float> values(pose.displacements.Data(), pose.displacements.Data() + pose.displacements.Rows());
        for (const Vec3& a : pose.frameAxes) {
            values.insert(values.end(), a.begin(), a.end());
        }
        for (const RodPoseContainer& older : rods.Reg().get<CIntegrationRodPoses>(e).prevSteps) {
            values.insert(values.end(), older.value.displacements.Data(),
                          older.value.displacements.Data() + older.value.displacements.Rows());
            for (const Vec3& a : older.value.frameAxes) {
                values.insert(values.end(), a.begin(), a.end());
            }
        }
        return values;
    };
    const std::vector<float> captured = snapshot();
    EXPECT_EQ(rods.Reg().get<CIntegrationRodPoses>(e).prevSteps.size(), 2u);
    for (int i = 0; i < 5; ++i) {
        rods.GetScene()->Step(0.01);
    }
    // Shows that the five extra steps changed the state; otherwise a restore that does nothing
    // would pass as well.
    EXPECT_NE(snapshot(), captured);
    rods.GetScene()->RestoreState(state, true, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const std::vector<float> restored = snapshot();
    // Has to come before the byte comparison, which would read past the shorter array if the
    // history came back with fewer entries.
    ASSERT_EQ(restored.size(), captured.size());
    EXPECT_EQ(std::memcmp(restored.data(), captured.data(), captured.size() * sizeof(float)), 0);
    // The views of the displacements still see the pose's buffer.
    EXPECT_EQ(rods.Reg().get<CFinalDisplacementRef<TimeStep::Current>>(e).data,
              rods.Reg().get<CRodPose<TimeStep::Current>>(e).value.displacements.Data());
}

// Covers the whole step, solver and contact stages included, where AssemblyWith looks at a single
// assembly. The result holds displacements and frame axes, so a difference in the frames alone
// shows too.
std::vector<float> SagWith(int workers) {
    Cantilever beam(workers, true, 2.0f);
    beam.Clamp();
    beam.Step(30, 0.01);
    const RodPose& pose = beam.Pose();
    std::vector<float> values(pose.displacements.Data(), pose.displacements.Data() + pose.displacements.Rows());
    for (const Vec3& a : pose.frameAxes) {
        values.insert(values.end(), a.begin(), a.end());
    }
    return values;
}

// One assembly of a bent and twisted rod of 600 stencils, so that the element assembly runs on
// several workers when there are any: its objective, residual and Hessian values.
std::vector<double> AssemblyWith(int workers) {
    Cantilever beam(workers, true, 2.0f, 601, 6.0f);
    auto& r = beam.rods.Reg();
    const entt::entity e = RodScene::EntityOf(beam.actor);
    RodPose& pose = r.get<CRodPose<TimeStep::Current>>(e).value;
    // Smooth waves of different lengths in y, z and twist give every element its own bending and
    // torsion. In a straight rod many terms would vanish, and mistakes in summing them up would
    // not show.
    for (int node = 0; node < 601; ++node) {
        const float s = 0.01f * float(node);
        pose.displacements[4 * node + 1] = 0.05f * std::sin(s);
        pose.displacements[4 * node + 2] = 0.02f * std::cos(2.0f * s);
        pose.displacements[4 * node + 3] = 0.01f * std::sin(3.0f * s);
    }
    // No step has run on this scene, so the step size that the inertia terms divide by is set
    // here.
    r.get<CTimeIntegratorState>(e).stageStepSize = 0.01f;
    AssemblyParams params;
    params.assembleObjective = true;
    params.assembleResidual = true;
    params.assembleDResidual = true;
    rod::AssembleBody(params, r, e);
    const auto& snle = r.get<CActorSnle>(e);
    // Objective, residual and Hessian go into one list of doubles, which represent the float
    // values exactly. The byte comparison later on is therefore as strict as one on the original
    // floats.
    std::vector<double> values{snle.objective};
    values.insert(values.end(), snle.fullResidual.Data(), snle.fullResidual.Data() + snle.fullResidual.Rows());
    const auto& hessian = std::get<1>(snle.fullDResidual);
    values.insert(values.end(), hessian._v.begin(), hessian._v.end());
    return values;
}

// Makes two separate demands. Different worker counts may sum in another order, so they have to
// agree within rounding; two runs with the same count have to match bit for bit.
template <typename T> void ExpectAgreeAndRepeat(const std::vector<T>& serial, const std::vector<T>& parallel,
                                                const std::vector<T>& again) {
    ASSERT_EQ(serial.size(), parallel.size());
    ASSERT_EQ(parallel.size(), again.size());
    T largest = 0;
    // The tolerance is scaled by the largest entry, not by each entry. Small entries are often
    // what is left of large terms that cancel, and their relative error can be big without meaning
    // anything.
    for (const T v : serial) {
        largest = std::max(largest, std::abs(v));
    }
    for (size_t i = 0; i < serial.size(); ++i) {
        ASSERT_NEAR(parallel[i], serial[i], T(1e-6) * largest) << i;
    }
    EXPECT_EQ(std::memcmp(parallel.data(), again.data(), parallel.size() * sizeof(T)), 0);
}

TEST(RodThreads, WorkerCountsAgreeAndRunsRepeat) {
    // Each call builds its own context and scene, so the two parallel runs share no state, and
    // equal results mean that the outcome does not depend on how the threads were scheduled.
    ExpectAgreeAndRepeat(SagWith(0), SagWith(15), SagWith(15));
    ExpectAgreeAndRepeat(AssemblyWith(0), AssemblyWith(15), AssemblyWith(15));
}

} // namespace
} // namespace tarvo
