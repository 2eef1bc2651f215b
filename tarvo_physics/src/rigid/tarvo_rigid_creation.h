#pragma once

#include <memory>
#include <optional>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/geometry/any_shape.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/simd.h"
#include "tarvo_physics/tarvo_actor_params.h"

#include "shape/tarvo_shape.h"
#include "actor/tarvo_discretization.h"
#include "rigid/tarvo_rigid.h"

// Making a rigid actor out of a fresh entity: the parameters are checked, the collider kind is
// resolved from the shape, the collider is built, and a dynamic actor gets its mass properties,
// centre-of-mass state, velocities, contact samples and solver components. Everything is in the
// frame of the shape (the body frame) unless said otherwise.
namespace tarvo {

// Fills entity e (created by the caller) as a rigid actor. The first failure is reported through
// error and stops creation; what was emplaced until then stays, and the caller destroys the
// entity. collidingSurface: the actor's surface is sampled for contact (the public scene path
// always asks for it). shape may be empty: a dynamic actor without a shape has no mass and no
// collider.
void InitRigidActor(entt::basic_registry<entt::entity>& reg, entt::entity e, const RigidActorParams& params,
                    bool collidingSurface, const std::shared_ptr<const Shape>& shape, Error& error);

namespace rigid {

// The mass of a dynamic rigid actor (asserted: a rigid actor, not a static one).
float GetActorMass(const Registry& reg, entt::entity actor);

// ---- mass properties from a closed, outward-oriented surface (divergence theorem over the
// quadrature points, one pass each, no allocation)

struct SurfaceVolumeAndCentroid {
    float volume = 0.0f;
    NdArray<float, 3> centroid{};
};
SurfaceVolumeAndCentroid ComputeSurfaceVolumeAndCentroid(const CFemSurfaceDiscretization& surface);
// The inertia tensor about c of the enclosed solid at uniform density.
Matrix3Columns ComputeSurfaceInertia(const CFemSurfaceDiscretization& surface, const NdArray<float, 3>& c,
                                     float density);

// Whether (Ixx, Ixy, Ixz, Iyy, Iyz, Izz) is an inertia tensor a body can have: finite principal
// moments, none below zero and each at most the sum of the other two, with a tolerance of
// max(1, largest |moment|) x 2^-17. ClassifyInertia tells the two ways to fail apart: a moment
// below zero (or not finite) makes an indefinite mass block, a broken triangle inequality only
// a body that cannot exist.
enum class InertiaValidity { Valid, NotPositiveSemiDefinite, ViolatesTriangleInequality };
InertiaValidity ClassifyInertia(const NdArray<float, 6>& moments);
bool IsPhysicallyValidInertia(const NdArray<float, 6>& moments);
// Whether the tensor (xx, xy, xz, yy, yz, zz) is positive definite (Sylvester's test, in double):
// a dynamic body needs it, or a free rotation has no inertia to resist it.
bool IsPositiveDefiniteInertia(const NdArray<float, 6>& moments);

struct MassProperties {
    float volume = 0.0f;
    float density = 0.0f;
    Simd<float, 4> centerOfMass{};
    Matrix3Columns inertia{};
};
// Settles volume, density, centre of mass and inertia from the parameters, the shape and the
// surface (may be null), in that order of preference. Fails with the first message; the two
// warnings (mass and density both given, a tensor no body can have) never stop it.
std::optional<MassProperties> ComputeMassProperties(const RigidActorParams& params, const Shape& shape,
                                                    const CFemSurfaceDiscretization* surface, Error& error);

// ---- colliders and contact samples

// Emplaces CShape (and CSurfaceMesh, CVisualMesh for mesh shapes) and returns the collider kind
// the shape and the requested kind (params.colliderType) give; None on failure. Auto gives a mesh
// shape an SDF collider unless the grid the actor's SDF parameters give has fewer than four cells
// across the shape's thinnest part: then it gives the mesh collider (built here) with a Warning.
// The most nodes a rigid or static actor's SDF grid gets unless its cells are given (Explicit):
// where a part is finer than its cells the collider reads its faces (ThinPartsOf), so a finely cut
// mesh needs no finer grid, and one of a robot's link meshes took seconds and a hundred megabytes.
constexpr double kMostColliderGridNodes = double(1 << 17);
// The grid parameters an actor's SDF collider is built with: those asked, with the contact
// padding, and past kMostColliderGridNodes the cells grown alike along every axis until the nodes
// fit (given then as Explicit cells).
GridSdfParams ColliderGridParams(const TriangularMesh& mesh, const GridSdfParams& asked, float padding);

ColliderType ResolveColliderType(Registry& reg, entt::entity e, const RigidActorParams& params,
                                 const std::shared_ptr<const Shape>& shape, Error& error);
// Builds the collider of kind type; a box collider may widen the bounding volume. Needs the
// actor's ContactParams.
void BuildCollider(Registry& reg, entt::entity e, ColliderType type, const RigidActorParams& params,
                   const std::shared_ptr<const Shape>& shape, AnyShape& boundingVolume, Error& error);
// The grid parameters an SDF collider is requested with are checked before any grid is made.
void ValidateColliderGridSdfParams(const GridSdfParams& params, Error& error);
// The samples near a surface's sharp corners: the vertices (merged by position) whose triangles'
// normals part from their mean by more than 20 degrees. The quadrature points lie inside the
// triangles, so a corner that meets a collider between them is felt only once the nearest points
// touch, deep in the collider (figures in bench/README.md). Each face plane at such a corner
// gets a sample with the plane's normal, moved into the plane along the corner's bisector until it
// lies `inset` from both edges (at most 30 % of the plane's shortest edge there along the
// bisector): a face resting on a collider pushes through its own samples, the faces standing up
// from it keep theirs out of the contact band, and friction sees the face's normal. A sample
// takes a tenth of a third of each of its triangles' areas from the triangle's own points
// (`triangleShares` says what each triangle keeps), so the weights still add up to the area.
struct CornerSamples {
    std::vector<NdArray<float, 3>> positions;
    std::vector<NdArray<float, 3>> normals;
    std::vector<float> weights;
    // Per sample the triangle it lies in and its barycentric weights there.
    std::vector<int32_t> faces;
    std::vector<NdArray<float, 3>> barycentrics;
    std::vector<float> triangleShares;
};
CornerSamples MakeCornerSamples(Span<const NdArray<float, 3>> nodes, Span<const int> triangles, float inset);

// Puts a body's corner samples at the inset of the narrowed band (narrow) or of the collider's,
// where its band follows its size (CContactBodySize); its sphere tree follows them.
void PlaceCornerSamples(Registry& reg, entt::entity e, bool narrow);

// One contact sample per quadrature point of the surface and one per sharp corner (unless only
// active faces are sampled), with their sphere tree, and the components collision detection keeps
// per colliding actor.
void SetupContactSamples(Registry& reg, entt::entity e, const RigidActorParams& params,
                         const CFemSurfaceDiscretization& surface, Error& error);

// The centre of the bounding sphere of a bounding volume.
NdArray<float, 3> GetBoundingSphereCenter(const AnyShape& volume);

} // namespace rigid
} // namespace tarvo
