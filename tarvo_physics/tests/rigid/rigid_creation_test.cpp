/*
 * Exercises the creation of rigid actors: their mass, centre and inertia, the collider, the
 * contact samples, the components an entity ends up with, and creation through the scene. Some
 * tests call the mass and corner-sample functions directly, others initialise a bare registry
 * entity through the fixture, and the last ones go through the scene, which must also leave
 * nothing behind after a refusal. Many tests are tables that pair parameters with an expected
 * message; where a case has two bad values, it fixes which check comes first. The log grows over a
 * test, so cases that check warnings remember its length first and look at what was added.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tarvo_core/geometry/vec3_ops.h"

#include "testing/context_fixtures.h"
#include "testing/rigid_fixtures.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

#include "actor/tarvo_common_components.h"
#include "contact/tarvo_contact.h"
#include "actor/tarvo_discretization.h"
#include "ecs/tarvo_ecs_registry.h"
#include "rigid/tarvo_rigid_creation.h"
#include "scene/tarvo_scene_impl.h"
#include "step/tarvo_island.h"
#include "system/tarvo_snle.h"

namespace tarvo {
namespace {

using testing::BoxMesh;
using testing::MeshShape;
using Vec3 = NdArray<float, 3>;

// NaN makes each ordered comparison false, so a check that only looks for values out of range
// would let it through.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Infinity is positive, so it takes a separate test for finiteness to refuse it.
constexpr float kInf = std::numeric_limits<float>::infinity();

// 1000 upward triangles on the plane z = 1 (open: a volume only through its flux).
std::shared_ptr<const TriangularMesh> SheetMesh() {
    std::vector<Vec3> nodes;
    std::vector<NdArray<int, 3>> triangles;
    // 25 x 20 cells of two triangles make the 1000 faces, on 26 x 21 = 546 nodes.
    const int nx = 25;
    const int ny = 20;
    for (int j = 0; j <= ny; ++j) {
        for (int i = 0; i <= nx; ++i) {
            // Cells 0.1 on a side give triangles of area 0.005, a number the weight checks below
            // rely on.
            nodes.push_back({0.1f * i, 0.1f * j, 1.0f});
        }
    }
    for (int j = 0; j < ny; ++j) {
        for (int i = 0; i < nx; ++i) {
            // Node a is the cell's lower-left corner and the next row starts nx + 1 = 26 nodes on.
            // For i = j = 1, a is 27 and the triangles are (27, 28, 54) and (27, 54, 53), both
            // counterclockwise from above, so their normals point along +z.
            const int a = j * (nx + 1) + i;
            triangles.push_back({a, a + 1, a + nx + 2});
            triangles.push_back({a, a + nx + 2, a + nx + 1});
        }
    }
    return std::make_shared<TriangularMesh>(Span<const Vec3>(nodes.data(), nodes.size()),
                                            Span<const NdArray<int, 3>>(triangles.data(), triangles.size()));
}

std::shared_ptr<const Shape> Implicit(const AnyShape& primitive) {
    // Such a shape is described by its primitive and brings no triangles, which is why dynamic
    // actors made from it are refused below.
    return std::make_shared<ImplicitRigidShape>(primitive);
}

// Works on the scene's registry without going through the scene's own creation call, so a test can
// inspect the entity even after a failure.
class RigidCreationTest : public testing::RigidSceneTest {
protected:
    entt::entity Init(const RigidActorParams& params, const std::shared_ptr<const Shape>& shape, Error& error,
                      bool collidingSurface = true) {
        // The entity is made before the initialisation and returned whatever the outcome. A caller
        // that expects a refusal can then look at which components it carries.
        const entt::entity e = Reg().create();
        InitRigidActor(Reg(), e, params, collidingSurface, shape, error);
        return e;
    }

    // Creation that must succeed.
    entt::entity Make(const RigidActorParams& params, const std::shared_ptr<const Shape>& shape,
                      bool collidingSurface = true) {
        // A failure is recorded with the error's text but does not end the test, so the returned
        // entity may be incomplete in that case.
        Error error;
        const entt::entity e = Init(params, shape, error, collidingSurface);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return e;
    }

    // Counts the component types attached to the entity by enumeration, so a component that a test
    // does not know by name is counted as well.
    size_t NumComponents(entt::entity e) {
        size_t count = 0;
        ecs::EnumerateComponentTypesForEntity(Reg(), e, [&](const ecs::ComponentTypeInfo&) { ++count; });
        return count;
    }

};

// ---- mass properties

TEST_F(RigidCreationTest, TheUnitCubeHasUnitVolumeAndItsCentreForEveryElementType) {
    // The box spans from the origin to the given size, which puts the centre of the unit cube at
    // 0.5 on each axis.
    const auto cube = BoxMesh({1.0f, 1.0f, 1.0f});
    // Runs through the six boundary element types by number. The faces are flat, so the volume and
    // centroid must not depend on the quadrature points used.
    for (int type = 0; type <= 5; ++type) {
        const CFemSurfaceDiscretization surface =
            MakeSurfaceDiscretization(static_cast<ActorBoundaryElementType>(type), *cube);
        const rigid::SurfaceVolumeAndCentroid vc = rigid::ComputeSurfaceVolumeAndCentroid(surface);
        EXPECT_NEAR(vc.volume, 1.0f, 1e-6f) << type;
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(vc.centroid[i], 0.5f, 1e-6f) << type;
        }
    }
    // The default element type and density through creation.
    const entt::entity e = Make(RigidActorParams{}, MeshShape(cube));
    const auto& inertia = Reg().get<CRigidBodyInertia>(e);
    EXPECT_FLOAT_EQ(inertia.density, 1000.0f);
    EXPECT_NEAR(inertia.mass, 1000.0f, 1e-3f);
    for (int k = 0; k < 3; ++k) {
        for (int i = 0; i < 3; ++i) {
            // A solid cube of mass m and edge a has the moment m a^2 / 6 about its centre, 1000 /
            // 6 = 166.67 here, and no products of inertia.
            EXPECT_NEAR(inertia.inertia[k][i], i == k ? 1000.0f / 6.0f : 0.0f, 1e-3f) << k << i;
        }
        EXPECT_NEAR(inertia.centerOfMass[k], 0.5f, 1e-6f);
    }
}

// Uses three different edge lengths, so the three moments differ and no symmetry of the shape can
// hide a difference between the two halves of the tensor.
TEST_F(RigidCreationTest, TheComputedTensorIsExactlySymmetric) {
    // An unsymmetric tensor, however slightly, is a torque on a body at rest: it would turn.
    const entt::entity e = Make(RigidActorParams{}, MeshShape(BoxMesh({1.0f, 2.0f, 3.0f})));
    const auto& inertia = Reg().get<CRigidBodyInertia>(e);
    for (int k = 0; k < 3; ++k) {
        for (int i = 0; i < 3; ++i) {
            // Compared with exact equality; a tolerance would accept the very rounding differences
            // this test rules out.
            EXPECT_EQ(inertia.inertia[k][i], inertia.inertia[i][k]) << k << i;
            EXPECT_EQ(inertia.secondMoment[k][i], inertia.secondMoment[i][k]) << k << i;
        }
    }
}

TEST_F(RigidCreationTest, DensityAndMassSettleInTheirOrderOrFailWithTheFirstMessage) {
    // A box of volume 0.5.
    const auto half = BoxMesh({1.0f, 1.0f, 0.5f});
    const auto shape = MeshShape(half);
    // The surface is built once and handed to each case, since the cases differ only in mass and
    // density.
    const CFemSurfaceDiscretization surface = MakeSurfaceDiscretization(ActorBoundaryElementType::P1Q3, *half);
    const char* const density = "Unable to create dynamic rigid actor. Density must be positive and finite.";
    const char* const mass = "Unable to create dynamic rigid actor. Mass must be positive and finite.";
    // The density follows from the mass when a mass is given: 2 over the volume 0.5 is 4, even if
    // a density of 7 was asked for. With neither, the density is 1000. A null message marks the
    // cases that must succeed.
    const struct {
        std::optional<float> mass;
        std::optional<float> density;
        float expectedDensity;
        const char* message;
        bool warns;
    } cases[] = {
        {2.0f, std::nullopt, 4.0f, nullptr, false},
        {2.0f, 7.0f, 4.0f, nullptr, true},
        {std::nullopt, std::nullopt, 1000.0f, nullptr, false},
        {std::nullopt, 1e-40f, 1e-40f, nullptr, false}, // subnormal values pass
        {std::nullopt, 0.0f, 0.0f, density, false},
        {std::nullopt, -0.0f, 0.0f, density, false},
        {std::nullopt, -1.0f, 0.0f, density, false},
        {std::nullopt, kInf, 0.0f, density, false},
        {std::nullopt, kNaN, 0.0f, density, false},
        {0.0f, std::nullopt, 0.0f, mass, false},
        {-2.0f, 3.0f, 0.0f, mass, true},
        {kNaN, std::nullopt, 0.0f, mass, false},
    };
    for (const auto& c : cases) {
        // Remembers the length of the log so that warnings of earlier cases are not counted for
        // this one.
        const size_t seen = Messages().size();
        RigidActorParams params;
        params.name = "crate";
        params.mass = c.mass;
        params.density = c.density;
        Error error;
        const auto result = rigid::ComputeMassProperties(params, *shape, &surface, error);
        if (c.message == nullptr) {
            ASSERT_TRUE(result.has_value()) << error.GetMessage();
            EXPECT_NEAR(result->volume, 0.5f, 1e-6f);
            // The density in the result is the one actually used, so it also shows which of the
            // two parameters won.
            EXPECT_NEAR(result->density, c.expectedDensity, 1e-4f);
        } else {
            EXPECT_FALSE(result.has_value());
            EXPECT_STREQ(error.GetMessage(), c.message);
        }
        // Checked after failures too: a mass of -2 given with a density of 3 warns about the
        // double setting and is refused as well.
        const std::vector<std::string> warnings = Warnings(seen);
        if (c.warns) {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0], "Attempting to set both mass and density when creating rigid actor \"crate\". "
                                   "Please specify one or the other. Using the mass value. Ignoring the density "
                                   "value.\n\n");
        } else {
            EXPECT_TRUE(warnings.empty());
        }
    }
}

TEST_F(RigidCreationTest, VolumeCentreAndInertiaFailuresComeInTheirOrder) {
    const auto cube = BoxMesh({1.0f, 1.0f, 1.0f});
    const CFemSurfaceDiscretization surface = MakeSurfaceDiscretization(ActorBoundaryElementType::P1Q3, *cube);
    // The same cube with its faces turned the other way. Volume comes from the surface's
    // orientation, so this closed mesh is reported as having none.
    const auto inverted = BoxMesh({1.0f, 1.0f, 1.0f}, true);
    const CFemSurfaceDiscretization invertedSurface =
        MakeSurfaceDiscretization(ActorBoundaryElementType::P1Q3, *inverted);
    const auto sphere = Implicit(Sphere{{0.0f, 0.0f, 0.0f}, 1.0f});

    RigidActorParams nanCentre;
    // Both the centre and the tensor of this case are NaN, so the message tells which of them is
    // checked first: the centre.
    nanCentre.centerOfMass = Vec3{0.0f, kNaN, 0.0f};
    nanCentre.momentOfInertia = NdArray<float, 6>{kNaN, 0, 0, 1, 0, 1};
    RigidActorParams infTensor;
    // The six numbers are xx, xy, xz, yy, yz, zz, so the infinite one is the moment about y.
    infTensor.momentOfInertia = NdArray<float, 6>{1, 0, 0, kInf, 0, 1};
    const struct {
        const char* what;
        RigidActorParams params;
        std::shared_ptr<const Shape> shape;
        // May be null. A mesh shape without a surface then fails for want of a volume, while an
        // implicit sphere gets as far as the inertia and fails there.
        const CFemSurfaceDiscretization* surface;
        const char* message;
    } cases[] = {
        {"inverted mesh", {}, MeshShape(inverted), &invertedSurface,
         "Unable to create dynamic rigid actor. The shape has no volume."},
        {"mesh without surface", {}, MeshShape(cube), nullptr,
         "Unable to create dynamic rigid actor. The shape has no volume."},
        {"NaN centre before NaN tensor", nanCentre, MeshShape(cube), &surface,
         "Unable to create dynamic rigid actor. Center of mass must be finite."},
        {"infinite tensor", infTensor, MeshShape(cube), &surface,
         "Unable to create dynamic rigid actor. Moment-of-inertia tensor must be finite."},
        {"implicit sphere without surface", {}, sphere, nullptr,
         "Cannot create dynamic rigid actor. Moment-of-inertia unknown."},
    };
    for (const auto& c : cases) {
        Error error;
        EXPECT_FALSE(rigid::ComputeMassProperties(c.params, *c.shape, c.surface, error).has_value()) << c.what;
        EXPECT_STREQ(error.GetMessage(), c.message) << c.what;
    }
}

// Tells two kinds of bad tensor apart. One that is not positive definite is refused, whereas one
// that merely breaks the triangle inequality, such as moments 1, 1 and 3, is used and draws a
// warning.
TEST_F(RigidCreationTest, AGivenTensorIsUsedAndOnlyAnImpossibleOneWarns) {
    const auto cube = BoxMesh({1.0f, 1.0f, 1.0f});
    const auto shape = MeshShape(cube);
    const CFemSurfaceDiscretization surface = MakeSurfaceDiscretization(ActorBoundaryElementType::P1Q3, *cube);
    // A tensor that is not positive definite leaves a free rotation without inertia: refused.
    const struct {
        // Given as xx, xy, xz, yy, yz, zz. The case (2, 0.5, 0, 2, 0, 2) has principal moments
        // 1.5, 2 and 2.5, which pass because 2.5 is less than 1.5 + 2.
        NdArray<float, 6> moments;
        bool warns;
        bool positiveDefinite;
    } cases[] = {
        {{1, 0, 0, 1, 0, 3}, true, true},      // principal moments 1, 1, 3: 3 > 1 + 1
        {{1, 0, 0, 1, 0, 2}, false, true},     // on the triangle inequality
        {{2, 0.5f, 0, 2, 0, 2}, false, true},  // off-diagonal terms
        {{-1, 0, 0, 1, 0, 1}, true, false},    // a negative moment
        {{0, 0, 0, 0, 0, 0}, false, false},    // a point mass
        {{1, 0, 0, 1, 0, 0}, false, false},    // a rod: no inertia about its axis
        {{1, 1, 0, 1, 0, 1}, false, false},    // singular through its off-diagonal terms
        // The tolerance is 2^-17 of the largest moment (at least 1): 1.5e-5 here.
        {{1, 0, 0, 1, 0, 2.00001f}, false, true},
        {{1, 0, 0, 1, 0, 2.0001f}, true, true},
        {{-5e-6f, 0, 0, 1, 0, 1}, false, false},
        {{-5e-5f, 0, 0, 1, 0, 1}, true, false},
    };
    for (const auto& c : cases) {
        const size_t seen = Messages().size();
        RigidActorParams params;
        params.name = "arm";
        // A centre is set along with the tensor, because giving one without the other draws a
        // warning of its own and would upset the count below.
        params.centerOfMass = Vec3{0.1f, 0.2f, 0.3f};
        params.momentOfInertia = c.moments;
        Error error;
        const auto result = rigid::ComputeMassProperties(params, *shape, &surface, error);
        const NdArray<float, 6>& m = c.moments;
        if (!c.positiveDefinite) {
            EXPECT_FALSE(result.has_value()) << m[0] << " " << m[5];
            EXPECT_STREQ(error.GetMessage(),
                         "Unable to create dynamic rigid actor. Moment-of-inertia tensor must be positive definite.");
            // A refused tensor leaves no result to compare, so the remaining checks are skipped.
            continue;
        }
        ASSERT_TRUE(result.has_value()) << error.GetMessage();
        // Spreads the six numbers over the full symmetric matrix, with the off-diagonal ones used
        // twice.
        const float expected[3][3] = {{m[0], m[1], m[2]}, {m[1], m[3], m[4]}, {m[2], m[4], m[5]}};
        for (int k = 0; k < 3; ++k) {
            for (int i = 0; i < 3; ++i) {
                // Exact equality: a given tensor is stored as it is, neither rotated nor scaled by
                // the mass.
                EXPECT_EQ(result->inertia[k][i], expected[k][i]);
            }
        }
        EXPECT_FLOAT_EQ(result->centerOfMass[1], 0.2f);
        const std::vector<std::string> warnings = Warnings(seen);
        // The tolerance separates the close cases: 2.00001 exceeds 1 + 1 by 1e-5, under the 1.5e-5
        // allowed, while 2.0001 exceeds it by 1e-4 and warns.
        if (c.warns) {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0], "Moment-of-inertia tensor of rigid actor \"arm\" is not physically valid: "
                                   "principal moments must be non-negative and satisfy the triangle inequality.\n\n");
        } else {
            EXPECT_TRUE(warnings.empty()) << m[0] << " " << m[5];
        }
    }
}

TEST_F(RigidCreationTest, AGivenCentreAloneWarnsAndTurnsTheComputedTensorAboutIt) {
    RigidActorParams params;
    params.name = "offset";
    // The middle of the cube's face at x = 0, half an edge away from the true centre.
    params.centerOfMass = Vec3{0.0f, 0.5f, 0.5f};
    const entt::entity e = Make(params, MeshShape(BoxMesh({1.0f, 1.0f, 1.0f})));
    const std::vector<std::string> warnings = Warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "Creating rigid actor \"offset\" with a user-specified center-of-mass but no specified "
                           "moment-of-inertia, or visa versa. Please set both of these parameters, or neither. Tarvo "
                           "will compute the missing data, but it will assume uniform density, which may not be "
                           "correct.\n\n");
    // Moved by 0.5 along x: Iyy and Izz grow by m d^2 = 250, Ixx stays.
    const auto& inertia = Reg().get<CRigidBodyInertia>(e);
    EXPECT_NEAR(inertia.inertia[0][0], 1000.0f / 6.0f, 1e-2f);
    EXPECT_NEAR(inertia.inertia[1][1], 1000.0f / 6.0f + 250.0f, 1e-2f);
    EXPECT_NEAR(inertia.inertia[2][2], 1000.0f / 6.0f + 250.0f, 1e-2f);
}

// ---- colliders

TEST_F(RigidCreationTest, AMeshGetsAGridWithTheContactPaddingPendingOnlyUntilTheGridExists) {
    // The shape is kept by its concrete type, because the test needs its semaphore and its grid,
    // and it is shared by both actors.
    auto shape = std::make_shared<TriangularMeshShape>(BoxMesh({1.0f, 1.0f, 1.0f}), MeshShapeAttachments{}, nullptr);
    RigidActorParams params;
    params.isStatic = true;
    params.sdf.boundaryPaddingDist = 0.3f; // replaced by the contact padding
    const entt::entity first = Make(params, shape);
    // The collider type was left at its default, which resolves to a distance grid for a mesh.
    EXPECT_EQ(Reg().get<CColliderInfo>(first).type, ColliderType::Sdf);
    // The grid is not there yet when creation returns. Until it is, the actor carries the pending
    // component, which holds on to the shape, next to a collider whose grid pointer is null.
    ASSERT_TRUE(Reg().all_of<CSdfColliderPending>(first));
    EXPECT_EQ(Reg().get<CSdfColliderPending>(first).shape, shape);
    EXPECT_EQ(Reg().get<CSdfCollider>(first).sdf, nullptr);

    // The grid may be read only once its construction has finished, which the semaphore signals.
    shape->GetSemaphore().Wait();
    const std::shared_ptr<const GridSdf> grid = shape->GetGridSdf();
    ASSERT_NE(grid, nullptr);
    // padding = penaltyThresholdDefault + penaltyThresholdExtraPadding = 0.001 + 0.
    EXPECT_NEAR(grid->GetGrid()->GetBounds().min[0], -0.001f, 1e-6f);
    // The cube ends at 1, so the bound is 1 plus the padding of 0.001. The 0.3 asked for above
    // would have put it at 1.3.
    EXPECT_NEAR(grid->GetGrid()->GetBounds().max[2], 1.001f, 1e-6f);

    // The shape already has its grid, so the second actor takes the same object at once and needs
    // no pending component.
    const entt::entity second = Make(params, shape);
    EXPECT_FALSE(Reg().all_of<CSdfColliderPending>(second));
    EXPECT_EQ(Reg().get<CSdfCollider>(second).sdf, grid);
}

TEST_F(RigidCreationTest, PrimitiveCollidersComeFromTheShapesBoundingVolume) {
    // Bounding box [0, 2] x [0, 1] x [0, 1].
    const auto box = MeshShape(BoxMesh({2.0f, 1.0f, 1.0f}));
    RigidActorParams params;
    // Static, because the implicit shapes further down have no surface mesh and could not be used
    // for dynamic actors.
    params.isStatic = true;

    params.colliderType = ColliderType::Sphere;
    const entt::entity sphere = Make(params, box);
    EXPECT_EQ(Reg().get<CColliderInfo>(sphere).type, ColliderType::Sphere);
    const Sphere& s = Reg().get<CSphereCollider>(sphere).value;
    EXPECT_FLOAT_EQ(s.center[0], 1.0f);
    EXPECT_FLOAT_EQ(s.center[1], 0.5f);
    // The radius is the largest half extent, 1, and not the half diagonal of about 1.22, so the
    // box's corners stick out of the sphere.
    EXPECT_FLOAT_EQ(s.radius, 1.0f);

    params.colliderType = ColliderType::Box;
    const entt::entity boxed = Make(params, box);
    const Obb& b = Reg().get<CBoxCollider>(boxed).value;
    EXPECT_FLOAT_EQ(b.transform.translation[0], 1.0f);
    EXPECT_FLOAT_EQ(b.halfExtents[0], 1.0f);
    EXPECT_FLOAT_EQ(b.halfExtents[1], 0.5f);
    // The bounding volume keeps its shape as a variant; std::get throws if it holds something
    // other than an oriented box.
    const auto& volume = std::get<Obb>(Reg().get<CBoundingVolume<TimeStep::Current>>(boxed).localShape);
    EXPECT_FLOAT_EQ(volume.transform.translation[0], 1.0f);
    EXPECT_FLOAT_EQ(volume.halfExtents[0], 1.0f);
    EXPECT_FLOAT_EQ(volume.halfExtents[2], 0.5f);

    // An implicit sphere stays a sphere whatever is asked; its box would enclose it.
    params.colliderType = ColliderType::Box;
    const entt::entity ball = Make(params, Implicit(Sphere{{1.0f, 0.0f, 0.0f}, 0.5f}));
    EXPECT_EQ(Reg().get<CColliderInfo>(ball).type, ColliderType::Sphere);
    EXPECT_FLOAT_EQ(Reg().get<CSphereCollider>(ball).value.radius, 0.5f);
    // The request for a box is ignored altogether: the actor gets no box collider beside its
    // sphere.
    EXPECT_FALSE(Reg().all_of<CBoxCollider>(ball));

    params.colliderType = ColliderType::None;
    const entt::entity ground = Make(params, Implicit(Plane{{0.0f, 0.0f, 1.0f}, 2.0f}));
    // Even with the collider type None, an implicit plane still becomes a plane collider.
    EXPECT_EQ(Reg().get<CColliderInfo>(ground).type, ColliderType::Plane);
    EXPECT_FLOAT_EQ(Reg().get<CPlaneCollider>(ground).value.distance, 2.0f);
    const Simd<float, 4>& pivot = Reg().get<CPrevRigidVelocity>(ground).pivot;
    // The pivot is the point of the plane nearest the origin, normal times distance = (0, 0, 2),
    // with 1 in the fourth lane.
    EXPECT_FLOAT_EQ(pivot[2], 2.0f);
    EXPECT_FLOAT_EQ(pivot[3], 1.0f);

    // A triangle collider has to be asked for by name, as the default for a mesh is a distance
    // grid.
    params.colliderType = ColliderType::Mesh;
    const entt::entity meshed = Make(params, box);
    ASSERT_TRUE(Reg().all_of<CMeshCollider>(meshed));
    EXPECT_NE(Reg().get<CMeshCollider>(meshed).collider, nullptr);
}

TEST_F(RigidCreationTest, ColliderRefusalsReportTheirMessages) {
    const auto box = MeshShape(BoxMesh({1.0f, 1.0f, 1.0f}));
    // Static unless told otherwise, so that the refusal under test is not preceded by one about
    // the mass or the surface mesh.
    auto with = [](ColliderType type, bool isStatic = true) {
        RigidActorParams params;
        params.colliderType = type;
        params.isStatic = isStatic;
        return params;
    };
    RigidActorParams badGrid = with(ColliderType::Sdf);
    // One bad axis out of three is enough to refuse the grid.
    badGrid.sdf.resolutionDelta = {0.25f, kNaN, 0.25f};
    RigidActorParams hugeGrid = with(ColliderType::Sdf);
    // 1000 x 1000 x 1000 is exactly a billion nodes, the smallest count that is refused.
    hugeGrid.sdf.minGridResolution = {1000, 1000, 1000};
    RigidActorParams badMode = with(ColliderType::Sdf);
    // A number that names no resolution mode; the cast compiles, so the check has to happen at
    // creation.
    badMode.sdf.resolutionMode = static_cast<GridSdfResolutionMode>(9);
    const struct {
        const char* what;
        RigidActorParams params;
        std::shared_ptr<const Shape> shape;
        const char* message;
    } cases[] = {
        {"plane on a mesh", with(ColliderType::Plane), box,
         "ColliderType::Plane requires a ShapeHandle representing an infinite plane."},
        {"point cloud", with(ColliderType::PointCloud), box,
         "ColliderType::PointCloud is not supported for rigid actors"},
        {"implicit box", with(ColliderType::Auto), Implicit(Obb{}), "Not a supported ImplicitRigidShape type"},
        {"polyline", with(ColliderType::Auto),
         std::make_shared<PolylineShape>(DynamicArray<Vec3>{Vec3{0, 0, 0}, Vec3{1, 0, 0}}, DynamicArray<Vec3>{}, false),
         "Not a supported shape type for rigid actors"},
        {"NaN grid cell", badGrid, box, "Invalid SDF parameters: \"resolutionDelta\" must be finite and positive."},
        {"grid too large", hugeGrid, box,
         "Invalid SDF parameters: \"minGridResolution\" asks for a billion grid nodes or more."},
        {"grid mode", badMode, box, "Invalid SDF parameters: \"resolutionMode\" is not a grid resolution mode."},
        {"dynamic implicit sphere", with(ColliderType::Auto, false), Implicit(Sphere{{0, 0, 0}, 1.0f}),
         "Unable to create dynamic rigid actor. The shape must have a surface mesh."},
    };
    for (const auto& c : cases) {
        Error error;
        // The entity is of no interest here, since the case is judged by its error text.
        Init(c.params, c.shape, error);
        EXPECT_STREQ(error.GetMessage(), c.message) << c.what;
    }
}

// ---- contact samples

TEST_F(RigidCreationTest, EveryQuadraturePointBecomesASampleUnderOneSphereTree) {
    RigidActorParams params;
    // Leaves the collider out so that the test sees what the contact samples alone bring along.
    params.colliderType = ColliderType::None;
    params.boundarySubsampling = BoundarySubsamplingParams{};
    const entt::entity e = Make(params, MeshShape(SheetMesh()));
    const auto& samples = Reg().get<CContactSamples<TimeStep::Current>>(e);
    // Three quadrature points on each of 1000 faces. The flat sheet has no sharp corners, so no
    // corner samples are added to the 3000.
    ASSERT_EQ(samples.positions.size(), 3000u);
    ASSERT_EQ(samples.weights.size(), 3000u);
    ASSERT_EQ(samples.normals.size(), 3000u);
    // The active list is filled only when faces are dropped; an empty list means that all samples
    // are in use.
    EXPECT_TRUE(samples.activePositions.empty());
    // Sample k = face * 3 + point: the first face's points lie inside its triangle at z = 1.
    for (int k = 0; k < 3; ++k) {
        EXPECT_FLOAT_EQ(samples.positions[k][2], 1.0f);
        EXPECT_FLOAT_EQ(samples.normals[k][2], 1.0f);
        // A face's area of 0.005 is split evenly over its three points, about 0.00167 each.
        EXPECT_NEAR(samples.weights[k], 0.005f / 3.0f, 1e-8f);
    }
    // The tree is optional, so its presence is asserted before it is dereferenced.
    ASSERT_TRUE(samples.bsh.has_value());
    ASSERT_NE(samples.bsh->tree, nullptr);
    EXPECT_EQ(samples.bsh->object->GetNumElements(), 3000);
    EXPECT_EQ(samples.bsh->tree->GetParams().splittingAlgorithm, BvhSplittingAlgorithm::TopDown_Mean);
    EXPECT_EQ(samples.bsh->tree->GetParams().maxLeafSize, 8u);
    // The table of contact correspondences has to match the samples in number.
    EXPECT_EQ(Reg().get<CContactCorrespondence<ContactType::Sync>>(e).GetNumSamples(), 3000);
    EXPECT_TRUE((Reg().all_of<CPotentialColliders<ContactType::Async>, CPotentialColliders<ContactType::Sync>,
                              CConservativePotentialColliders<ContactType::Async>,
                              CActiveCollisions<ContactType::Sync, TimeStep::StageStart>,
                              CCollJacs<CollRole::Colliding>, TagUseContact>(e)));
    // The actor has no collider, so it never plays the collider's part in a contact and needs no
    // Jacobians for it.
    EXPECT_FALSE(Reg().all_of<CCollJacs<CollRole::Collider>>(e));
}

// Each face at each of a box's eight corners gets a sample a little inside the face, whatever
// copies of the corners its faces keep; a flat sheet and a finely faceted sphere have no sharp
// corner. The samples' weights are what their triangles gave up, so the weights still add up to
// the surface's area, and each sample lies on a triangle of its face.
TEST(CornerSamples, TheSharpCornersOfASurfaceGetSamplesOnTheirFacesThatTakeTheirShareOfTheArea) {
    // How far a sample lies from the two edges that meet at its corner. It has to be small against
    // the box, whose shortest edge is 0.1.
    constexpr float kInset = 0.006f;
    // Plain nodes with a flat index list, three per triangle, which lets the test also build
    // meshes that BoxMesh does not offer.
    struct Mesh {
        std::vector<Vec3> nodes;
        std::vector<int> triangles;
    };
    const auto fromShared = [](const TriangularMesh& m) {
        Mesh out;
        out.nodes.assign(m.GetCoordinates().begin(), m.GetCoordinates().end());
        out.triangles.assign(m.GetElementConnectivity().begin(), m.GetElementConnectivity().end());
        return out;
    };
    // The box with each face's corners its own nodes, as meshes with face normals keep them.
    Mesh split;
    {
        const Mesh box = fromShared(*BoxMesh({0.1f, 0.2f, 0.3f}));
        // Each of the 36 triangle corners becomes a node of its own, so no two triangles share an
        // index. Corners can then be recognised only by their position.
        for (const int node : box.triangles) {
            split.triangles.push_back(int(split.nodes.size()));
            split.nodes.push_back(box.nodes[size_t(node)]);
        }
    }
    Mesh sphere;
    {
        // 48 rings of 96 segments turn the surface by just 3.75 degrees from ring to ring, too
        // little for a sharp corner.
        const int rings = 48;
        const int segments = 96;
        sphere.nodes.push_back({0.0f, 0.0f, 1.0f});
        // The poles are single nodes outside the rings, so the rings run from 1 to 47: node 0 is
        // the north pole, 1 to 4512 are the rings and 4513 is the south pole.
        for (int r = 1; r < rings; ++r) {
            const float theta = 3.14159265f * float(r) / float(rings);
            for (int k = 0; k < segments; ++k) {
                const float phi = 2.0f * 3.14159265f * float(k) / float(segments);
                sphere.nodes.push_back({std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)});
            }
        }
        sphere.nodes.push_back({0.0f, 0.0f, -1.0f});
        const int south = int(sphere.nodes.size()) - 1;
        // Index of node k on ring r. The remainder closes the seam: k = 96 lands on the ring's
        // first node again.
        const auto ring = [&](int r, int k) { return 1 + (r - 1) * segments + (k % segments); };
        for (int k = 0; k < segments; ++k) {
            sphere.triangles.insert(sphere.triangles.end(), {0, ring(1, k), ring(1, k + 1)});
            // Listed with k + 1 before k, the reverse of the northern fan, so that the southern
            // triangles face outwards too.
            sphere.triangles.insert(sphere.triangles.end(), {south, ring(rings - 1, k + 1), ring(rings - 1, k)});
            for (int r = 1; r + 1 < rings; ++r) {
                sphere.triangles.insert(sphere.triangles.end(), {ring(r, k), ring(r + 1, k), ring(r + 1, k + 1)});
                sphere.triangles.insert(sphere.triangles.end(), {ring(r, k), ring(r + 1, k + 1), ring(r, k + 1)});
            }
        }
    }
    struct Case {
        const char* name;
        Mesh mesh;
        // The number of samples expected. For a box it is 8 corners times the 3 faces that meet at
        // each, and both box meshes must give the same 24.
        size_t corners;
    };
    const Case cases[] = {
        {"box of shared corners", fromShared(*BoxMesh({0.1f, 0.2f, 0.3f})), 24},
        {"box with a copy of each corner per face", split, 24},
        {"flat sheet", fromShared(*SheetMesh()), 0},
        {"faceted sphere", sphere, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const rigid::CornerSamples corners =
            rigid::MakeCornerSamples(Span<const Vec3>(c.mesh.nodes.data(), c.mesh.nodes.size()),
                                     Span<const int>(c.mesh.triangles.data(), c.mesh.triangles.size()), kInset);
        ASSERT_EQ(corners.positions.size(), c.corners);
        ASSERT_EQ(corners.normals.size(), c.corners);
        ASSERT_EQ(corners.weights.size(), c.corners);
        ASSERT_EQ(corners.faces.size(), c.corners);
        ASSERT_EQ(corners.barycentrics.size(), c.corners);
        // One share per triangle, the fraction of its area it keeps after giving some to corner
        // samples.
        ASSERT_EQ(corners.triangleShares.size(), c.mesh.triangles.size() / 3);
        // Summed in double, since the faceted sphere adds up thousands of areas and the result is
        // compared to within a millionth.
        double before = 0.0;
        double after = 0.0;
        for (size_t t = 0; t < corners.triangleShares.size(); ++t) {
            const Vec3& a = c.mesh.nodes[size_t(c.mesh.triangles[3 * t])];
            const Vec3& b = c.mesh.nodes[size_t(c.mesh.triangles[3 * t + 1])];
            const Vec3& d = c.mesh.nodes[size_t(c.mesh.triangles[3 * t + 2])];
            const double area = 0.5 * double(vec3::Length(vec3::Cross(vec3::Sub(b, a), vec3::Sub(d, a))));
            before += area;
            // What the triangles keep; the weights of the corner samples are added below and must
            // restore the full area.
            after += area * double(corners.triangleShares[t]);
        }
        for (const float w : corners.weights) {
            EXPECT_GT(w, 0.0f);
            after += double(w);
        }
        EXPECT_NEAR(after, before, 1e-6 * before) << "the weights add up to the area";
        if (c.corners == 0) {
            for (const float share : corners.triangleShares) {
                // Without corner samples nothing is given up, so the shares must be exactly 1 and
                // not just close to it.
                EXPECT_EQ(share, 1.0f);
            }
            continue;
        }
        // On the box [0, size]: each sample on one face, `inset` in from the face's two edges at
        // its corner, with the face's normal; every face and corner once.
        const Vec3 size{0.1f, 0.2f, 0.3f};
        // Collects a pair per sample, the face and the corner, so that duplicates fall together
        // and show up as a smaller set.
        std::set<std::pair<int, int>> seen;
        for (size_t k = 0; k < c.corners; ++k) {
            const Vec3& p = corners.positions[k];
            const Vec3& n = corners.normals[k];
            // The axis the face is perpendicular to, found from the one large component of the
            // normal; -1 means none was found.
            int axis = -1;
            for (int a = 0; a < 3; ++a) {
                if (std::fabs(n[size_t(a)]) > 0.5f) {
                    axis = a;
                }
            }
            ASSERT_GE(axis, 0);
            // Names the corner: bit a is set when the sample lies at the high end of axis a, so
            // the origin is 0 and the opposite corner is 7.
            int bits = 0;
            for (int a = 0; a < 3; ++a) {
                const float s = size[size_t(a)];
                if (a == axis) {
                    EXPECT_NEAR(std::fabs(n[size_t(a)]), 1.0f, 1e-6f);
                    EXPECT_NEAR(p[size_t(a)], n[size_t(a)] > 0.0f ? s : 0.0f, 1e-6f);
                    bits |= n[size_t(a)] > 0.0f ? (1 << a) : 0;
                } else {
                    EXPECT_EQ(n[size_t(a)], 0.0f);
                    const bool high = p[size_t(a)] > 0.5f * s;
                    // On an edge of length 0.2 the sample sits at 0.194 near the high end or at
                    // 0.006 near the low one.
                    EXPECT_NEAR(p[size_t(a)], high ? s - kInset : kInset, 1e-5f);
                    bits |= high ? (1 << a) : 0;
                }
            }
            // The sign separates opposite faces except for axis 0, where both give 0. There the
            // bit of axis 0 differs between the two faces, so the 24 pairs remain distinct.
            seen.insert({axis * (n[size_t(axis)] > 0.0f ? 1 : -1), bits});
            // The face and weights place the sample where it is.
            const int face = corners.faces[k];
            ASSERT_GE(face, 0);
            ASSERT_LT(size_t(face), c.mesh.triangles.size() / 3);
            // Rebuilds the position from the triangle's nodes and the barycentric weights, which
            // must agree with the stored position.
            Vec3 placed{0.0f, 0.0f, 0.0f};
            for (int j = 0; j < 3; ++j) {
                const float w = corners.barycentrics[k][size_t(j)];
                // A sample can lie on an edge of its triangle, such as a face's diagonal, where
                // rounding may push a weight just below 0.
                EXPECT_GE(w, -1e-5f);
                placed = vec3::Add(placed, vec3::Scale(c.mesh.nodes[size_t(c.mesh.triangles[3 * size_t(face) + size_t(j)])], w));
            }
            EXPECT_LT(vec3::Length(vec3::Sub(placed, p)), 1e-5f);
        }
        // 24 samples with 24 different pairs: no corner of a face was left out or sampled twice.
        EXPECT_EQ(seen.size(), 24u);
    }
}

TEST_F(RigidCreationTest, SubsamplingBelowOneSamplesTheKeptFacesUnderTheTree) {
    RigidActorParams params;
    params.colliderType = ColliderType::None;
    // Keeps half of the 1000 faces.
    params.boundarySubsampling = BoundarySubsamplingParams{0.5f};
    const entt::entity e = Make(params, MeshShape(SheetMesh()));
    const auto& active = Reg().get<CActiveBoundaryFaces>(e);
    ASSERT_EQ(active._activeFaces.size(), 500u);
    EXPECT_EQ(active._numQuadPerFace, 3);
    EXPECT_EQ(active._interiorMesh, nullptr);
    const auto& samples = Reg().get<CContactSamples<TimeStep::Current>>(e);
    // The full set of samples stays. The active ones are listed beside it, 500 faces of 3 points,
    // together with their indices into the full set.
    ASSERT_EQ(samples.positions.size(), 3000u);
    ASSERT_EQ(samples.activePositions.size(), 1500u);
    ASSERT_EQ(samples.activeIndices.size(), 1500u);
    for (size_t k = 0; k < samples.activeIndices.size(); ++k) {
        const int32_t sample = samples.activeIndices[k];
        // Dividing a sample's index by the three points per face gives its face: sample 7 belongs
        // to face 2, which must be flagged as kept.
        ASSERT_EQ(active._activeFaceFlags[static_cast<size_t>(sample / 3)], 1u);
        EXPECT_EQ(samples.activePositions[k], samples.positions[static_cast<size_t>(sample)]);
    }
    // Every other face, their weights the total over the kept area (2 for faces of equal area).
    EXPECT_EQ(active._activeFaces[1], 2);
    // The kept faces stand in for the dropped ones: a total area of 5 over a kept area of 2.5
    // gives a factor of 2, so the summed weight does not change.
    EXPECT_NEAR(active._weights[2], 2.0f, 1e-4f);
    EXPECT_EQ(active._weights[1], 0.0f);
    ASSERT_TRUE(samples.bsh.has_value());
    // The tree covers the active samples and not the full 3000, so queries do not meet points on
    // dropped faces.
    EXPECT_EQ(samples.bsh->object->GetNumElements(), 1500);

    // Density 1 makes no mask.
    params.boundarySubsampling = BoundarySubsamplingParams{1.0f};
    const entt::entity all = Make(params, MeshShape(SheetMesh()));
    EXPECT_FALSE(Reg().all_of<CActiveBoundaryFaces>(all));
    EXPECT_TRUE(Reg().get<CContactSamples<TimeStep::Current>>(all).activePositions.empty());
}

// The NaN case matters because NaN is neither below 0 nor above 1, so testing for those two alone
// would accept it.
TEST_F(RigidCreationTest, SubsamplingDensitiesOutsideOneAreRefused) {
    const auto cube = MeshShape(BoxMesh({1.0f, 1.0f, 1.0f}));
    const struct {
        float density;
        const char* message;
    } cases[] = {
        {1.5f, "Boundary subsampling density must be between 0 and 1."},
        {-0.1f, "Boundary subsampling density must be between 0 and 1."},
        {kNaN, "Boundary subsampling density must be between 0 and 1."},
    };
    for (const auto& c : cases) {
        RigidActorParams params;
        params.colliderType = ColliderType::None;
        params.boundarySubsampling = BoundarySubsamplingParams{c.density};
        Error error;
        const entt::entity e = Init(params, cube, error);
        EXPECT_STREQ(error.GetMessage(), c.message) << c.density;
        // A refused density must not leave samples on the entity.
        EXPECT_FALSE(Reg().all_of<CContactSamples<TimeStep::Current>>(e));
    }
}

// ---- creation

TEST_F(RigidCreationTest, InvalidParametersReportTheFirstMessageAndEmplaceNothing) {
    const auto cube = MeshShape(BoxMesh({1.0f, 1.0f, 1.0f}));
    RigidActorParams both;
    // The element type is invalid as well, so the message shows that the collider type is looked
    // at first.
    both.colliderType = static_cast<ColliderType>(9);
    both.boundaryElementType = static_cast<ActorBoundaryElementType>(7);
    RigidActorParams element;
    // The first number past the valid element types, which run from 0 to 5.
    element.boundaryElementType = static_cast<ActorBoundaryElementType>(6);
    RigidActorParams strategy;
    // The density of 1 is acceptable, which leaves the strategy as the one thing wrong.
    strategy.boundarySubsampling = BoundarySubsamplingParams{1.0f, static_cast<BoundarySubsamplingStrategy>(2)};
    RigidActorParams contact;
    contact.contact.penaltyCoefficient = -1.0f;
    // Also invalid, yet the expected message is about the penalty: the contact parameters are
    // checked before the collider type.
    contact.colliderType = static_cast<ColliderType>(8);
    const struct {
        RigidActorParams params;
        const char* message;
    } cases[] = {
        {both, "Invalid collider type."},
        {element, "Invalid actor boundary element type."},
        {strategy, "Invalid boundary subsampling strategy."},
        {contact, "Contact penalty coefficient (penaltyCoefficient) must be positive."},
    };
    for (const auto& c : cases) {
        Error error;
        const entt::entity e = Init(c.params, cube, error);
        EXPECT_STREQ(error.GetMessage(), c.message);
        // Parameters are validated before the first component is added, so the entity comes back
        // bare.
        EXPECT_EQ(NumComponents(e), 0u) << c.message;
    }
}

TEST_F(RigidCreationTest, StaticDynamicAndShapelessActorsCarryTheirComponentSets) {
    RigidActorParams params;
    // A translation away from the origin, so that quantities in local coordinates can be told from
    // those in world coordinates below.
    params.worldFromLocal.translation = {1.0f, 2.0f, 3.0f};
    params.isStatic = true;
    params.colliderType = ColliderType::Box;
    const auto box = MeshShape(BoxMesh({2.0f, 1.0f, 1.0f}));
    const entt::entity fixed = Make(params, box);
    EXPECT_TRUE((Reg().all_of<TagStaticActor, CRigidExportParams, CBoundingVolume<TimeStep::Current>,
                              CBoundingVolume<TimeStep::Previous>, CBoxCollider, ContactParams, CShape>(fixed)));
    EXPECT_FALSE((Reg().any_of<TagRigidActor, CRigidBodyInertia, CRigidState<TimeStep::Current>,
                               CRigidVel<TimeStep::Current>, CIntegrationRigidStates, CIntegrationRigidVels,
                               TagUseContact, CActorSnle>(fixed)));
    // The pivot of a static actor is the centre of the shape's box in local coordinates, so the
    // translation of (1, 2, 3) does not appear in it.
    const Simd<float, 4> pivot = Reg().get<CPrevRigidVelocity>(fixed).pivot;
    EXPECT_FLOAT_EQ(pivot[0], 1.0f);
    EXPECT_FLOAT_EQ(pivot[1], 0.5f);
    EXPECT_FLOAT_EQ(pivot[3], 1.0f);
    EXPECT_EQ(Reg().get<CActorInfo>(fixed).type, ActorType::Rigid);

    // The same parameters with the flag turned over, so the differences from the first actor come
    // from being dynamic and from the element type set next.
    params.isStatic = false;
    params.boundaryElementType = ActorBoundaryElementType::P1Q1;
    const entt::entity moving = Make(params, box);
    EXPECT_TRUE((Reg().all_of<TagRigidActor, TagUseInertia, TagUseGravity, TagUseContact, CRigidBodyInertia,
                              CRigidState<TimeStep::Previous>, CRigidState<TimeStep::StageStart>,
                              CRigidVel<TimeStep::Previous>, CRigidVel<TimeStep::StageStart>, CIntegrationRigidStates,
                              CIntegrationRigidVels, CTimeIntegratorState, CDirichletBC<float>, CExternalForces,
                              CConvergenceStatus, CActorConvergenceWeights, CConservativeStepBounds,
                              CCollJacs<CollRole::Collider>, CCollJacs<CollRole::Colliding>, CSurfaceMesh,
                              CFemSurfaceDiscretizationLite>(moving)));
    // The dynamic actor keeps the light form of its surface discretisation; the full one is not
    // left on the entity.
    EXPECT_FALSE((Reg().any_of<TagStaticActor, CFemSurfaceDiscretization>(moving)));
    EXPECT_EQ(Reg().get<CRigidExportParams>(moving).boundaryElementType, ActorBoundaryElementType::P1Q1);
    EXPECT_EQ(Reg().get<CFemSurfaceDiscretizationLite>(moving).numTriangles, 12);
    // One point a face triangle and one for each face at each corner.
    EXPECT_EQ(Reg().get<CContactSamples<TimeStep::Current>>(moving).positions.size(), 36u);
    // The state is the centre-of-mass pose: the root translation plus the centre (1, 0.5, 0.5).
    const TransformRT& state = Reg().get<CRigidState<TimeStep::Current>>(moving).value;
    EXPECT_NEAR(state.translation[0], 2.0f, 1e-5f);
    EXPECT_NEAR(state.translation[1], 2.5f, 1e-5f);
    EXPECT_NEAR(state.translation[2], 3.5f, 1e-5f);
    // The earlier state starts at the same pose as the current one, so the first step does not see
    // a jump.
    EXPECT_EQ(Reg().get<CRigidState<TimeStep::Previous>>(moving).value.translation[0], state.translation[0]);
    const Simd<float, 4> com = Reg().get<CPrevRigidVelocity>(moving).pivot;
    EXPECT_NEAR(com[0], 1.0f, 1e-6f);
    EXPECT_FLOAT_EQ(com[3], 1.0f);
    const auto& dofs = Reg().get<CActorDofInfo>(moving);
    // Six increments, three for translation and three for rotation, against seven stored pose
    // numbers, since the rotation is kept as a quaternion.
    EXPECT_EQ(dofs.dofsSize, 6);
    EXPECT_EQ(dofs.poseSize, 7);
    EXPECT_EQ(Reg().get<CDofOffset>(moving).poseOffset, 0);
    const auto& snle = Reg().get<CActorSnle>(moving);
    // Asserted before the std::get<3> calls, which would throw if the variant held another kind of
    // matrix.
    ASSERT_EQ(snle.fullDResidual.index(), 3u);
    EXPECT_EQ(std::get<3>(snle.fullDResidual).Rows(), 6);
    EXPECT_EQ(std::get<3>(snle.fullDResidual).Cols(), 6);
    EXPECT_EQ(snle.fullResidual.Rows(), 6);
    EXPECT_EQ(snle.fullPreconditionerHint, PreconditionerType::SymInverse);
    const auto& pattern = Reg().get<CFullSparsityPattern>(moving).value;
    EXPECT_EQ(pattern.NumRows(), 6);
    // The body's six dofs are all coupled with one another, a full 6 x 6 block.
    EXPECT_EQ(pattern.NumTargets(), 36);
    EXPECT_FLOAT_EQ(rigid::GetActorMass(Reg(), moving), Reg().get<CRigidBodyInertia>(moving).mass);

    params.hasGravity = false;
    const entt::entity floating = Make(params, box);
    // Switching gravity off removes just the gravity tag; the body keeps its inertia.
    EXPECT_TRUE(Reg().all_of<TagUseInertia>(floating));
    EXPECT_FALSE(Reg().all_of<TagUseGravity>(floating));

    params.hasGravity = true;
    // A null shape is accepted: the actor has a state and a solver system but no mass, no collider
    // and no contact.
    const entt::entity shapeless = Make(params, nullptr);
    const auto& zero = Reg().get<CRigidBodyInertia>(shapeless);
    EXPECT_EQ(zero.mass, 0.0f);
    EXPECT_EQ(zero.inertia[0][0], 0.0f);
    EXPECT_EQ(Reg().get<CColliderInfo>(shapeless).type, ColliderType::None);
    // With a mass of zero there is nothing to accelerate, so the tags for inertia and gravity are
    // withheld even though gravity was asked for.
    EXPECT_FALSE((Reg().any_of<TagUseInertia, TagUseGravity, TagUseContact, CContactSamples<TimeStep::Current>,
                               CCollJacs<CollRole::Collider>, ContactParams, CShape>(shapeless)));
    EXPECT_TRUE((Reg().all_of<TagRigidActor, CActorSnle, CRigidState<TimeStep::Current>>(shapeless)));
}

TEST_F(RigidCreationTest, InitialVelocitiesGoToTheCurrentStepOnly) {
    const auto cube = MeshShape(BoxMesh({1.0f, 1.0f, 1.0f}));
    RigidActorParams params;
    params.linearVelocity = Vec3{1.0f, 0.0f, -2.0f};
    params.angularVelocity = Vec3{0.0f, 3.0f, 0.0f};
    const entt::entity e = Make(params, cube);
    const RigidBodyVel& current = Reg().get<CRigidVel<TimeStep::Current>>(e).value;
    EXPECT_EQ(current.vcom[2], -2.0f);
    // The fourth lane of the velocity is padding and stays 0.
    EXPECT_EQ(current.vcom[3], 0.0f);
    EXPECT_EQ(current.omega[1], 3.0f);
    // The flag is raised for the current velocity, which was just set, and stays down for the two
    // that remain at zero.
    EXPECT_TRUE(current.isVSymDirty);
    for (const RigidBodyVel* other : {&Reg().get<CRigidVel<TimeStep::Previous>>(e).value,
                                      &Reg().get<CRigidVel<TimeStep::StageStart>>(e).value}) {
        EXPECT_EQ(other->omega[1], 0.0f);
        EXPECT_EQ(other->vcom[0], 0.0f);
        EXPECT_FALSE(other->isVSymDirty);
    }
    // This component takes the initial velocity too, unlike the velocities of the previous step
    // and the stage start.
    const auto& previous = Reg().get<CPrevRigidVelocity>(e);
    EXPECT_EQ(previous.linearVelocity[0], 1.0f);
    EXPECT_EQ(previous.angularVelocity[1], 3.0f);

    // The linear velocity is still valid here, so the angular one is what gets reported.
    params.angularVelocity = Vec3{0.0f, kInf, 0.0f};
    Error angular;
    Init(params, cube, angular);
    EXPECT_STREQ(angular.GetMessage(), "Unable to create dynamic rigid actor. Angular velocity must be finite.");
    // The angular velocity is still infinite from the step above, so the message shows that the
    // linear velocity is checked first.
    params.linearVelocity = Vec3{kNaN, 0.0f, 0.0f};
    Error linear;
    Init(params, cube, linear);
    EXPECT_STREQ(linear.GetMessage(), "Unable to create dynamic rigid actor. Linear velocity must be finite.");
}

TEST_F(RigidCreationTest, ANonCollidingSurfaceKeepsItsColliderButHasNoSamples) {
    RigidActorParams params;
    params.colliderType = ColliderType::Sphere;
    // The last argument says that the surface does not collide. The body can still be hit through
    // its sphere but brings no samples of its own.
    const entt::entity e = Make(params, MeshShape(BoxMesh({1.0f, 1.0f, 1.0f})), false);
    EXPECT_TRUE((Reg().all_of<CSphereCollider, CCollJacs<CollRole::Collider>, TagUseInertia>(e)));
    EXPECT_FALSE((Reg().any_of<TagUseContact, CContactSamples<TimeStep::Current>, CCollJacs<CollRole::Colliding>>(e)));
}

TEST_F(RigidCreationTest, TheMassOfAStaticActorIsAProgrammerError) {
    RigidActorParams params;
    params.isStatic = true;
    // Static, so an infinite plane will do as a shape and the actor gets no inertia.
    const entt::entity e = Make(params, Implicit(Plane{}));
    auto& reports = testing::RecordAssertions();
    // The recorder lets the call return after its failed check; the value is ignored because a
    // static actor has no mass to give.
    rigid::GetActorMass(Reg(), e);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports[0].expression, "reg.all_of<TagRigidActor>(actor)");
    EXPECT_EQ(reports[0].message, "Expected rigid actor.");
}

// ---- through the scene

TEST_F(RigidCreationTest, TheSceneMakesRigidActorsFromShapeHandles) {
    const auto cube = BoxMesh({1.0f, 1.0f, 1.0f});
    // The context takes coordinates as a flat list of floats, three per node.
    std::vector<float> coordinates;
    for (const Vec3& p : cube->GetCoordinates()) {
        coordinates.insert(coordinates.end(), {p[0], p[1], p[2]});
    }
    Error shapeError;
    const ShapeHandle mesh = _context->CreateTriMeshShape(
        Span<const float>(coordinates.data(), coordinates.size()),
        Span<const int>(cube->GetElementConnectivity().data(), cube->GetElementConnectivity().size()), shapeError);
    const ShapeHandle ball = _context->CreateSphereShape({0.0f, 0.0f, 0.0f}, 0.5f, shapeError);
    // One error object serves both shape calls and is checked after the second.
    ASSERT_TRUE(shapeError.IsOK()) << shapeError.GetMessage();

    RigidActorParams dynamic;
    dynamic.shape = mesh;
    dynamic.name = "box";
    Error error;
    Actor* actor = _scene->CreateRigidActor(dynamic, error);
    ASSERT_NE(actor, nullptr) << error.GetMessage();
    const auto e = static_cast<entt::entity>(actor->GetHandle().GetEntityValue());
    // An actor's handle packs the scene's handle into the upper 32 bits and the entity into the
    // lower 32, so the handle alone leads back to both.
    EXPECT_EQ(actor->GetHandle().value, (_scene->GetHandle().value << 32) | entt::to_integral(e));
    EXPECT_TRUE((Reg().all_of<CIslandMemberInfo, TagFullyInitialized, TagUseContact>(e)));
    EXPECT_EQ(actor->GetColliderType(), ColliderType::Sdf);
    EXPECT_EQ(actor->GetType(), ActorType::Rigid);

    RigidActorParams fixed = dynamic;
    fixed.isStatic = true;
    Actor* ground = _scene->CreateRigidActor(fixed, error);
    ASSERT_NE(ground, nullptr) << error.GetMessage();
    const auto g = static_cast<entt::entity>(ground->GetHandle().GetEntityValue());
    // Static actors do not move and are not made members of an island.
    EXPECT_FALSE(Reg().all_of<CIslandMemberInfo>(g));
    EXPECT_EQ(_scene->GetNumActors(), 2);

    // A dynamic implicit sphere has no surface to sample: nothing is left behind.
    const size_t before = Reg().storage<CActorInfo>().size();
    RigidActorParams sphere;
    sphere.shape = ball;
    // The velocity is valid, so the refusal is about the missing surface mesh alone.
    sphere.linearVelocity = Vec3{1.0f, 0.0f, 0.0f};
    Error sphereError;
    EXPECT_EQ(_scene->CreateRigidActor(sphere, sphereError), nullptr);
    EXPECT_STREQ(sphereError.GetMessage(), "Unable to create dynamic rigid actor. The shape must have a surface mesh.");
    // A refusal must also undo what was begun: the registry holds as many actor records as before
    // the call.
    EXPECT_EQ(Reg().storage<CActorInfo>().size(), before);
    EXPECT_EQ(Reg().storage<CActorInterface>().size(), 2u);
    EXPECT_EQ(_scene->GetNumActors(), 2);

    _scene->DestroyActor(actor->GetHandle());
    EXPECT_EQ(_scene->GetNumActors(), 1);
    // The entity's value was taken before the actor was destroyed, so it can still be tested here,
    // and it no longer names a live entity.
    EXPECT_FALSE(Reg().valid(e));
}

// A mesh from outside whose nodes lie on one line: every triangle has zero area, so no collider
// that measures against triangles can be built. The actor is refused, named in the error and the
// log, nothing is left behind and the scene steps on.
TEST_F(RigidCreationTest, AMeshOfZeroAreaTrianglesRefusesTheActorsThatWouldSampleIt) {
    // Four nodes on the diagonal x = y = z.
    const std::vector<float> line = {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3};
    // The connectivity is that of a closed tetrahedron, so the indices are in order and only the
    // geometry is degenerate.
    const std::vector<int> triangles = {0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3};
    Error shapeError;
    const ShapeHandle shape = _context->CreateTriMeshShape(
        Span<const float>(line.data(), line.size()), Span<const int>(triangles.data(), triangles.size()), shapeError);
    // Making the shape succeeds. The refusal comes later, when an actor wants to build a collider
    // from it.
    ASSERT_TRUE(shapeError.IsOK()) << shapeError.GetMessage();
    // These are the types that need triangles; Auto belongs to them because it resolves to a
    // distance grid for a mesh.
    for (const ColliderType type : {ColliderType::Auto, ColliderType::Sdf, ColliderType::Mesh}) {
        for (const bool isStatic : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "collider " << static_cast<int>(type) << (isStatic ? ", static" : ""));
            RigidActorParams params;
            params.name = "needle";
            params.shape = shape;
            params.colliderType = type;
            params.isStatic = isStatic;
            const size_t logged = Messages().size();
            Error error;
            EXPECT_EQ(_scene->CreateRigidActor(params, error), nullptr);
            EXPECT_STREQ(error.GetMessage(),
                         "Unable to create rigid actor 'needle'. The collider mesh has no triangle of non-zero area.");
            bool named = false;
            const std::vector<testing::LoggedMessage> messages = Messages();
            // Starts where the log stood before this creation, since the earlier rounds of the
            // loops logged the same name.
            for (size_t i = logged; i < messages.size(); ++i) {
                named |= messages[i].channel == LogChannel::Error &&
                         messages[i].message.find("Actor 'needle'") != std::string::npos;
            }
            EXPECT_TRUE(named);
        }
    }
    EXPECT_EQ(_scene->GetNumActors(), 0);
    // Six refusals later there must be neither an actor nor a leftover record.
    EXPECT_EQ(Reg().storage<CActorInfo>().size(), 0u);
    // One step of the now empty scene shows that the refusals left nothing that would stop it from
    // advancing its time.
    _scene->Step(0.005);
    EXPECT_DOUBLE_EQ(_scene->GetTotalSimulationTime(), 0.005);
}

} // namespace
} // namespace tarvo

namespace tarvo {
namespace {

// The placement and the inertia a scene refuses, with the setters' texts, before it makes anything.
TEST_F(RigidCreationTest, PlacementsAndInertiasNoStepCanTakeAreRefused) {
    const auto cube = BoxMesh({1.0f, 1.0f, 1.0f});
    std::vector<float> coordinates;
    for (const Vec3& p : cube->GetCoordinates()) {
        coordinates.insert(coordinates.end(), {p[0], p[1], p[2]});
    }
    Error shapeError;
    const ShapeHandle mesh = _context->CreateTriMeshShape(
        Span<const float>(coordinates.data(), coordinates.size()),
        Span<const int>(cube->GetElementConnectivity().data(), cube->GetElementConnectivity().size()), shapeError);
    ASSERT_TRUE(shapeError.IsOK()) << shapeError.GetMessage();
    // The table below mixes non-finite values with finite ones that are unusable, such as a zero
    // rotation or a position too far out.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* what;
        TransformRT placement;
        // Empty for the placement cases. The indefinite tensor (1, 2, 0, 1, 0, 1) has positive
        // diagonal terms but principal moments -1, 1 and 3, so looking at the diagonal would not
        // reveal it.
        std::optional<NdArray<float, 6>> inertia;
        const char* message;
    } cases[] = {
        {"NaN position", {Quaternion{}, {nan, 0, 0}}, {}, "Root transform must be finite."},
        {"infinite position", {Quaternion{}, {0, inf, 0}}, {}, "Root transform must be finite."},
        {"NaN rotation", {Quaternion{nan, 0, 0, 1}, {}}, {}, "Root transform must be finite."},
        {"zero rotation", {Quaternion{0, 0, 0, 0}, {}}, {}, "The rotation of a transform must not be zero."},
        {"beyond the placement limit", {Quaternion{}, {0, 0, 1.0001e4f}}, {}, kPlacementBeyondLimit},
        {"a million metres out", {Quaternion{}, {1e6f, 0, 0}}, {}, kPlacementBeyondLimit},
        {"zero inertia", {}, NdArray<float, 6>{0, 0, 0, 0, 0, 0},
         "Unable to create dynamic rigid actor. Moment-of-inertia tensor must be positive definite."},
        {"indefinite inertia", {}, NdArray<float, 6>{1, 2, 0, 1, 0, 1},
         "Unable to create dynamic rigid actor. Moment-of-inertia tensor must be positive definite."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RigidActorParams params;
        params.shape = mesh;
        params.worldFromLocal = c.placement;
        if (c.inertia) {
            // The cube's true centre is given along with the tensor, which keeps the two a
            // complete pair.
            params.centerOfMass = Vec3{0.5f, 0.5f, 0.5f};
            params.momentOfInertia = c.inertia;
        }
        const int32_t actors = _scene->GetNumActors();
        const size_t entities = Reg().storage<CActorInfo>().size();
        Error error;
        EXPECT_EQ(_scene->CreateRigidActor(params, error), nullptr);
        EXPECT_STREQ(error.GetMessage(), c.message);
        // Both the number of actors and the number of records must be what they were, so nothing
        // half made remains.
        EXPECT_EQ(_scene->GetNumActors(), actors);
        EXPECT_EQ(Reg().storage<CActorInfo>().size(), entities);
    }

    // A rotation of length 2 is stored as the unit rotation it names.
    RigidActorParams params;
    params.shape = mesh;
    // Half a radian about z, written with the half angle 0.25 and then doubled in length. Scaling
    // a quaternion does not change the rotation it stands for.
    params.worldFromLocal.rotation = Quaternion{0.0f, 0.0f, 2.0f * std::sin(0.25f), 2.0f * std::cos(0.25f)};
    Error error;
    Actor* actor = _scene->CreateRigidActor(params, error);
    ASSERT_NE(actor, nullptr) << error.GetMessage();
    const Quaternion stored = actor->GetRootTransform().rotation;
    // The stored values are those of the unit quaternion, sin(0.25) = 0.247 and cos(0.25) = 0.969,
    // without the factor of 2.
    EXPECT_NEAR(stored.z, std::sin(0.25f), 1e-7f);
    EXPECT_NEAR(stored.w, std::cos(0.25f), 1e-7f);

    // The setter takes only a positive-definite tensor as well.
    actor->SetInertiaProperties(1.0f, {0.5f, 0.5f, 0.5f}, {1, 0, 0, 1, 0, 0}, error);
    // The tensor has no inertia about z, a case that creation refuses as well. The setter has its
    // own wording for it, without the prefix about creating an actor.
    EXPECT_STREQ(error.GetMessage(), "Moment of inertia tensor must be positive definite.");
}

} // namespace
} // namespace tarvo
