#include "rigid/tarvo_rigid_creation.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "tarvo_core/geometry/bvh_tree.h"
#include "tarvo_core/geometry/vec3_ops.h"
#include "tarvo_core/linear_algebra/symmetric_eigen.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_core/utils/sparsity_utils.h"
#include "tarvo_core/linear_algebra/krylov/preconditioner_type.h"

#include "actor/tarvo_common_components.h"
#include "contact/tarvo_buried_faces.h"
#include "contact/tarvo_contact.h"
#include "contact/tarvo_contact_broad_phase.h"
#include "contact/tarvo_contact_crossings.h"
#include "contact/tarvo_contact_filter.h"
#include "contact/tarvo_edge_contacts.h"
#include "contact/tarvo_thin_parts.h"
#include "deformable/tarvo_discretization_functions.h"
#include "rigid/tarvo_rigid_assembly.h"
#include "rigid/tarvo_rigid_contact.h"
#include "rigid/tarvo_rigid_impacts.h"
#include "system/tarvo_simulation.h"
#include "system/tarvo_snle.h"

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;

constexpr float kDefaultDensity = 1000.0f;

float Dot(const Vec3& a, const Vec3& b) {
    return std::fma(a[2], b[2], std::fma(a[1], b[1], a[0] * b[0]));
}

bool AllFinite(const float* values, int n) {
    return std::all_of(values, values + n, [](float v) { return std::isfinite(v); });
}

Simd<float, 4> Point4(const Vec3& p, float w) {
    return Simd<float, 4>{p[0], p[1], p[2], w};
}

// The matrix with columns (Ixx, Ixy, Ixz), (Ixy, Iyy, Iyz), (Ixz, Iyz, Izz).
Matrix3Columns InertiaFromMoments(const NdArray<float, 6>& m) {
    return {Simd<float, 4>{m[0], m[1], m[2], 0.0f}, Simd<float, 4>{m[1], m[3], m[4], 0.0f},
            Simd<float, 4>{m[2], m[4], m[5], 0.0f}};
}

// Grows lo and hi by the axis-aligned box of a bounding volume. A plane is skipped: it never
// reaches here (plane shapes always get a plane collider).
void ExtendByVolume(const AnyShape& volume, Vec3& lo, Vec3& hi) {
    if (std::holds_alternative<Plane>(volume)) {
        return;
    }
    const Aabb box = BoundingAabb(volume);
    for (int i = 0; i < 3; ++i) {
        lo[i] = std::min(lo[i], box.min[i]);
        hi[i] = std::max(hi[i], box.max[i]);
    }
}

Obb ObbOfSphere(const Sphere& sphere) {
    Obb box;
    box.transform.translation = Simd<float, 4>{sphere.center[0], sphere.center[1], sphere.center[2], 1.0f};
    box.halfExtents = Simd<float, 4>{sphere.radius, sphere.radius, sphere.radius, 0.0f};
    return box;
}

} // namespace

namespace rigid {

float GetActorMass(const Registry& reg, entt::entity actor) {
    TARVO_ASSERT_MSG(reg.all_of<TagRigidActor>(actor), "Expected rigid actor.");
    TARVO_ASSERT_MSG(!reg.any_of<TagStaticActor>(actor), "Cannot get mass of static actor.");
    const auto* inertia = reg.try_get<CRigidBodyInertia>(actor);
    return inertia != nullptr ? inertia->mass : 0.0f;
}

// ---- mass properties

SurfaceVolumeAndCentroid ComputeSurfaceVolumeAndCentroid(const CFemSurfaceDiscretization& surface) {
    float volume = 0.0f;
    Vec3 moment{};
    ForEachQuadraturePoint(surface, [&](const Vec3& x, const Vec3& n, float w) {
        const float flux = w * Dot(x, n);
        volume = std::fma(flux, 1.0f, volume);
        const float quarter = flux * 0.25f;
        for (int i = 0; i < 3; ++i) {
            moment[i] = std::fma(quarter, x[i], moment[i]);
        }
    });
    SurfaceVolumeAndCentroid out;
    out.volume = volume * 0.33333334f;
    for (int i = 0; i < 3; ++i) {
        out.centroid[i] = moment[i] / out.volume;
    }
    return out;
}

Matrix3Columns ComputeSurfaceInertia(const CFemSurfaceDiscretization& surface, const Vec3& c, float density) {
    // S = rho / 5 sum w (r . n) r r^T, the second moment of the solid about c. Only the lower
    // triangle is summed and then mirrored: summing both would round the two halves differently,
    // and an unsymmetric tensor turns a body at rest (a torque-free spin) by itself.
    Matrix3Columns s{};
    ForEachQuadraturePoint(surface, [&](const Vec3& x, const Vec3& n, float w) {
        const Vec3 r{x[0] - c[0], x[1] - c[1], x[2] - c[2]};
        const float flux = w * Dot(r, n);
        for (int k = 0; k < 3; ++k) {
            const float scale = flux * r[k];
            for (int i = k; i < 3; ++i) {
                s[k][i] = std::fma(scale, r[i], s[k][i]);
            }
        }
    });
    for (int k = 0; k < 3; ++k) {
        for (int i = k + 1; i < 3; ++i) {
            s[i][k] = s[k][i];
        }
    }
    const float factor = density / 5.0f;
    for (int k = 0; k < 3; ++k) {
        for (int i = 0; i < 3; ++i) {
            s[k][i] *= factor;
        }
    }
    const float trace = s[0][0] + s[1][1] + s[2][2];
    Matrix3Columns inertia{};
    for (int k = 0; k < 3; ++k) {
        for (int i = 0; i < 3; ++i) {
            inertia[k][i] = (i == k ? trace : 0.0f) - s[k][i];
        }
    }
    return inertia;
}

InertiaValidity ClassifyInertia(const NdArray<float, 6>& m) {
    const Simd<float, 4> eigenvalues =
        ComputeSymmetricEigen3x3(Simd<float, 4>{m[0], m[3], m[5], 0.0f}, Simd<float, 4>{m[1], m[2], m[4], 0.0f});
    const float l[3] = {eigenvalues[0], eigenvalues[1], eigenvalues[2]};
    if (!AllFinite(l, 3)) {
        return InertiaValidity::NotPositiveSemiDefinite;
    }
    const float largest = std::max({std::fabs(l[0]), std::fabs(l[1]), std::fabs(l[2])});
    const float tol = std::max(1.0f, largest) * 7.62939453125e-6f;
    for (int i = 0; i < 3; ++i) {
        if (l[i] < -tol) {
            return InertiaValidity::NotPositiveSemiDefinite;
        }
    }
    for (int i = 0; i < 3; ++i) {
        if (l[i] > l[(i + 1) % 3] + l[(i + 2) % 3] + tol) {
            return InertiaValidity::ViolatesTriangleInequality;
        }
    }
    return InertiaValidity::Valid;
}

bool IsPhysicallyValidInertia(const NdArray<float, 6>& m) {
    return ClassifyInertia(m) == InertiaValidity::Valid;
}

bool IsPositiveDefiniteInertia(const NdArray<float, 6>& m) {
    const double xx = m[0], xy = m[1], xz = m[2], yy = m[3], yz = m[4], zz = m[5];
    const double minor2 = xx * yy - xy * xy;
    const double det = xx * (yy * zz - yz * yz) - xy * (xy * zz - yz * xz) + xz * (xy * yz - yy * xz);
    return xx > 0.0 && minor2 > 0.0 && det > 0.0;
}

std::optional<MassProperties> ComputeMassProperties(const RigidActorParams& params, const Shape& shape,
                                                    const CFemSurfaceDiscretization* surface, Error& error) {
    const char* name = params.name.c_str();
    // Volume: the shape's own, else the surface's (whose centroid is kept for the centre of mass).
    std::optional<float> volume = shape.GetVolume();
    std::optional<Vec3> surfaceCentroid;
    if (!volume.has_value() && surface != nullptr) {
        const SurfaceVolumeAndCentroid vc = ComputeSurfaceVolumeAndCentroid(*surface);
        volume = vc.volume;
        surfaceCentroid = vc.centroid;
    }
    if (!volume.has_value() || (!std::isnan(*volume) && *volume <= 0.0f)) {
        TARVO_SET_ERROR(error, "Unable to create dynamic rigid actor. The shape has no volume.");
        return std::nullopt;
    }
    if (!std::isfinite(*volume)) {
        TARVO_SET_ERROR(error, "Unable to create dynamic rigid actor. The shape volume is not finite.");
        return std::nullopt;
    }
    const float v = *volume;

    // Density and mass. A given mass decides the density; its own test comes first, so that a
    // mass of 0 is reported as the mass it is rather than as the density it implies.
    auto isPositiveFinite = [](float x) { return x > 0.0f && std::isfinite(x); };
    constexpr const char* kBadDensity = "Unable to create dynamic rigid actor. Density must be positive and finite.";
    constexpr const char* kBadMass = "Unable to create dynamic rigid actor. Mass must be positive and finite.";
    float density = kDefaultDensity;
    if (params.mass.has_value()) {
        if (params.density.has_value()) {
            TARVO_LOG_WARNING("Attempting to set both mass and density when creating rigid actor \"%s\". Please "
                              "specify one or the other. Using the mass value. Ignoring the density value.\n",
                              name);
        }
        density = *params.mass / v;
        if (!isPositiveFinite(*params.mass)) {
            TARVO_SET_ERROR(error, kBadMass);
        }
        if (!isPositiveFinite(density)) {
            TARVO_SET_ERROR(error, kBadDensity);
        }
    } else {
        density = params.density.value_or(kDefaultDensity);
        if (!isPositiveFinite(density)) {
            TARVO_SET_ERROR(error, kBadDensity);
        }
        if (!isPositiveFinite(density * v)) {
            TARVO_SET_ERROR(error, kBadMass);
        }
    }
    if (!error.IsOK()) {
        return std::nullopt;
    }

    // Centre of mass.
    Vec3 c{};
    if (params.centerOfMass.has_value()) {
        if (!AllFinite(params.centerOfMass->data(), 3)) {
            TARVO_SET_ERROR(error, "Unable to create dynamic rigid actor. Center of mass must be finite.");
            return std::nullopt;
        }
        c = *params.centerOfMass;
    } else if (surfaceCentroid.has_value()) {
        c = *surfaceCentroid;
    } else if (const std::optional<Vec3> shapeCenter = shape.GetCenterOfMass()) {
        c = *shapeCenter;
    } else if (surface != nullptr) {
        c = ComputeSurfaceVolumeAndCentroid(*surface).centroid;
    } else {
        TARVO_SET_ERROR(error, "Cannot create dynamic rigid actor. Center-of-mass unknown.");
        return std::nullopt;
    }

    // Inertia tensor.
    Matrix3Columns inertia{};
    if (params.momentOfInertia.has_value()) {
        const NdArray<float, 6>& m = *params.momentOfInertia;
        if (!AllFinite(m.data(), 6)) {
            TARVO_SET_ERROR(error, "Unable to create dynamic rigid actor. Moment-of-inertia tensor must be finite.");
            return std::nullopt;
        }
        if (!IsPhysicallyValidInertia(m)) {
            TARVO_LOG_WARNING("Moment-of-inertia tensor of rigid actor \"%s\" is not physically valid: principal "
                              "moments must be non-negative and satisfy the triangle inequality.\n",
                              name);
        }
        inertia = InertiaFromMoments(m);
    } else if (surface != nullptr) {
        inertia = ComputeSurfaceInertia(*surface, c, density);
    } else {
        TARVO_SET_ERROR(error, "Cannot create dynamic rigid actor. Moment-of-inertia unknown.");
        return std::nullopt;
    }

    const NdArray<float, 6> moments{inertia[0][0], inertia[1][0], inertia[2][0],
                                    inertia[1][1], inertia[2][1], inertia[2][2]};
    if (!IsPositiveDefiniteInertia(moments)) {
        TARVO_SET_ERROR(error, "Unable to create dynamic rigid actor. Moment-of-inertia tensor must be positive "
                               "definite.");
        return std::nullopt;
    }

    MassProperties out;
    out.volume = v;
    out.density = density;
    out.centerOfMass = Point4(c, 0.0f);
    out.inertia = inertia;
    return out;
}

// ---- colliders

namespace {

// The mesh collider of a surface, built, and its thickness measured.
void BuildMeshCollider(CMeshCollider& collider, const std::shared_ptr<const TriangularMesh>& mesh) {
    collider.collider = std::make_unique<MeshColliderBvh<Aabb>>(mesh);
    collider.collider->Build(false);
    collider.thickness = MeasureThickness(*collider.collider);
}

} // namespace

GridSdfParams ColliderGridParams(const TriangularMesh& mesh, const GridSdfParams& asked, float padding) {
    GridSdfParams sdf = asked;
    sdf.boundaryPaddingDist = padding;
    if (sdf.resolutionMode == GridSdfResolutionMode::Explicit) {
        return sdf;
    }
    Error error;
    const GridSdfLayout layout = ComputeGridSdfLayout(mesh, sdf, error);
    if (!error.IsOK()) {
        return sdf;
    }
    NdArray<float, 3> cell = layout.cell;
    for (int round = 0; round < 64; ++round) {
        double nodes = 1.0;
        for (int k = 0; k < 3; ++k) {
            const double extent = double(layout.bounds.max[k] - layout.bounds.min[k]);
            nodes *= std::max(std::ceil(extent / double(cell[k])), double(std::max(sdf.minGridResolution[k], 1))) + 1.0;
        }
        if (!(nodes > kMostColliderGridNodes)) {
            break;
        }
        const float grow = std::max(1.0625f, float(std::cbrt(nodes / kMostColliderGridNodes)));
        for (int k = 0; k < 3; ++k) {
            cell[k] *= grow;
        }
        sdf.resolutionMode = GridSdfResolutionMode::Explicit;
        sdf.resolutionDelta = cell;
    }
    return sdf;
}

namespace {

// The cells of the grid the actor's SDF collider has (a grid the shape already holds) or would get;
// no cells where none can be made.
GridCells GridCellsOf(const TriangularMesh& mesh, const GridSdf* built, const RigidActorParams& params) {
    GridCells out;
    if (built != nullptr && built->HasGrid()) {
        const GridSdf::Grid& grid = *built->GetGrid();
        for (int k = 0; k < 3; ++k) {
            out.origin[k] = grid.GetBounds().min[k];
            out.count[k] = grid.GetDims()[k] - 1;
            out.size[k] = grid.GetSpacing()[k];
        }
        return out;
    }
    const GridSdfParams sdf = ColliderGridParams(
        mesh, params.sdf, params.contact.penaltyThresholdDefault + params.contact.penaltyThresholdExtraPadding);
    Error error;
    const GridSdfLayout layout = ComputeGridSdfLayout(mesh, sdf, error);
    if (!error.IsOK()) {
        return out;
    }
    for (int k = 0; k < 3; ++k) {
        // The grid keeps at least its least resolution, shortening the cells.
        const float extent = layout.bounds.max[k] - layout.bounds.min[k];
        const float cells = std::max(std::ceil(extent / layout.cell[k]), float(std::max(sdf.minGridResolution[k], 1)));
        if (!(cells < 2147483646.0f) || !(extent > 0.0f)) {
            return {};
        }
        out.origin[k] = layout.bounds.min[k];
        out.count[k] = int(cells);
        out.size[k] = extent / cells;
    }
    return out;
}

// A triangle-mesh shape given `Auto` or `Sdf` gets the SDF collider, with its surface's mesh
// collider built here once beside the grid: its faces keep the sides its samples came from, and
// where a part spans too few of the grid's cells (ThinPartsOf) the query reads those faces instead
// of the grid, so that every part of the shape is solid whatever its grid resolves.
ColliderType ResolveMeshShapeCollider(Registry& reg, entt::entity e, ColliderType type, const RigidActorParams& params,
                                      const GridSdfShape& shape, const std::shared_ptr<const TriangularMesh>& surface) {
    if (type != ColliderType::Auto && type != ColliderType::Sdf) {
        return type;
    }
    // A mesh no collider can sample is refused when its collider is built.
    if (!HasNonZeroAreaTriangle(*surface)) {
        return ColliderType::Sdf;
    }
    CSdfSideMesh& sides = reg.emplace<CSdfSideMesh>(e);
    sides.collider = std::make_unique<MeshColliderBvh<Aabb>>(surface);
    sides.collider->Build(false);
    const std::shared_ptr<const GridSdf> built = shape.GetGridSdf();
    const float padding = params.contact.penaltyThresholdDefault + params.contact.penaltyThresholdExtraPadding;
    // A static mesh's sharp edges read its faces: its grid rounds them off.
    const std::vector<std::array<NdArray<float, 3>, 2>> edges =
        params.isStatic ? SharpConvexEdgeSegments(*surface) : std::vector<std::array<NdArray<float, 3>, 2>>{};
    ThinParts thin = ThinPartsOf(*sides.collider, GridCellsOf(*surface, built.get(), params), padding,
                                 Span<const std::array<NdArray<float, 3>, 2>>(edges.data(), edges.size()));
    sides.thickness = thin.thinnest;
    sides.faceReads = std::move(thin.reads);
    sides.thinAsAWhole = thin.thinAsAWhole;
    return ColliderType::Sdf;
}

} // namespace

ColliderType ResolveColliderType(Registry& reg, entt::entity e, const RigidActorParams& params,
                                 const std::shared_ptr<const Shape>& shape, Error& error) {
    reg.emplace<CShape>(e).shape = shape;
    ColliderType type = params.colliderType;
    if (const auto* meshShape = dynamic_cast<const GridSdfShape*>(shape.get())) {
        const std::shared_ptr<const TriangularMesh>& surfMesh = meshShape->GetSurfaceMesh();
        TARVO_ASSERT_MSG(surfMesh != nullptr, "Missing surface mesh.");
        if (surfMesh == nullptr) {
            TARVO_SET_ERROR(error, "Missing surface mesh.");
            return ColliderType::None;
        }
        reg.emplace<CSurfaceMesh>(e, surfMesh);
        if (const auto& visual = meshShape->GetAttachments().visualMesh) {
            reg.emplace<CVisualMesh>(e, visual, nullptr);
        }
        type = ResolveMeshShapeCollider(reg, e, type, params, *meshShape, surfMesh);
    } else if (const auto* implicit = dynamic_cast<const ImplicitRigidShape*>(shape.get())) {
        if (std::holds_alternative<Sphere>(implicit->GetShape())) {
            type = ColliderType::Sphere;
        } else if (std::holds_alternative<Plane>(implicit->GetShape())) {
            type = ColliderType::Plane;
        } else {
            TARVO_SET_ERROR(error, "Not a supported ImplicitRigidShape type");
            return ColliderType::None;
        }
    } else {
        TARVO_SET_ERROR(error, "Not a supported shape type for rigid actors");
        return ColliderType::None;
    }
    return type;
}

void ValidateColliderGridSdfParams(const GridSdfParams& params, Error& error) {
    const auto mode = static_cast<int32_t>(params.resolutionMode);
    if (mode < static_cast<int32_t>(GridSdfResolutionMode::LargestAxis) ||
        mode > static_cast<int32_t>(GridSdfResolutionMode::Explicit)) {
        TARVO_SET_ERROR(error, "Invalid SDF parameters: \"resolutionMode\" is not a grid resolution mode.");
        return;
    }
    for (int k = 0; k < 3; ++k) {
        if (!(std::isfinite(params.resolutionDelta[k]) && params.resolutionDelta[k] > 0.0f)) {
            TARVO_SET_ERROR(error, "Invalid SDF parameters: \"resolutionDelta\" must be finite and positive.");
            return;
        }
    }
    if (!(std::isfinite(params.boundaryPaddingDist) && params.boundaryPaddingDist >= 0.0f)) {
        TARVO_SET_ERROR(error, "Invalid SDF parameters: the collider padding (penaltyThresholdDefault + "
                               "penaltyThresholdExtraPadding) must be finite and not negative.");
        return;
    }
    // The grid builder refuses a billion nodes or more; the minimum resolution alone must stay
    // below that.
    double nodes = 1.0;
    for (int k = 0; k < 3; ++k) {
        nodes *= static_cast<double>(std::max(params.minGridResolution[k], 1)) + 1.0;
    }
    if (nodes >= 1e9) {
        TARVO_SET_ERROR(error, "Invalid SDF parameters: \"minGridResolution\" asks for a billion grid nodes or more.");
    }
}

namespace {

// A mesh or signed-distance collider measures against the mesh's triangles: a mesh whose
// triangles all have zero area (its nodes on one line) cannot be sampled, and refuses the actor.
bool RefuseUnsampleableMesh(const TriangularMesh* mesh, const RigidActorParams& params, Error& error) {
    if (mesh != nullptr && HasNonZeroAreaTriangle(*mesh)) {
        return false;
    }
    constexpr const char* kUnnamed =
        "Unable to create rigid actor. The collider mesh has no triangle of non-zero area.";
    TARVO_LOG_ERROR("Actor '%s': its collider mesh has no triangle of non-zero area to sample.", params.name.c_str());
    TARVO_SET_ERROR(error, params.name.empty()
                               ? kUnnamed
                               : KeepErrorText("Unable to create rigid actor '" + params.name +
                                                   "'. The collider mesh has no triangle of non-zero area.",
                                               kUnnamed));
    return true;
}

} // namespace

void BuildCollider(Registry& reg, entt::entity e, ColliderType type, const RigidActorParams& params,
                   const std::shared_ptr<const Shape>& shape, AnyShape& boundingVolume, Error& error) {
    switch (type) {
    case ColliderType::None:
        return;
    case ColliderType::Auto:
        TARVO_ASSERT_MSG(false, "ColliderType::Auto should have been resolved before reaching here");
        return;
    case ColliderType::Sphere: {
        Sphere sphere;
        if (const auto* s = std::get_if<Sphere>(&boundingVolume)) {
            sphere = *s;
        } else if (const auto* obb = std::get_if<Obb>(&boundingVolume)) {
            sphere.center = {obb->transform.translation[0], obb->transform.translation[1],
                             obb->transform.translation[2]};
            sphere.radius = obb->halfExtents[0];
        }
        reg.emplace<CSphereCollider>(e).value = sphere;
        return;
    }
    case ColliderType::Box: {
        Obb box;
        if (const auto* obb = std::get_if<Obb>(&boundingVolume)) {
            box = *obb;
        } else if (const auto* s = std::get_if<Sphere>(&boundingVolume)) {
            box = ObbOfSphere(*s);
        }
        reg.emplace<CBoxCollider>(e).value = box;
        constexpr float kInf = std::numeric_limits<float>::infinity();
        Vec3 lo{kInf, kInf, kInf};
        Vec3 hi{-kInf, -kInf, -kInf};
        ExtendByVolume(box, lo, hi);
        ExtendByVolume(boundingVolume, lo, hi);
        Obb enclosing;
        enclosing.transform.translation = Simd<float, 4>{0.5f * (lo[0] + hi[0]), 0.5f * (lo[1] + hi[1]),
                                                         0.5f * (lo[2] + hi[2]), 1.0f};
        enclosing.halfExtents =
            Simd<float, 4>{0.5f * (hi[0] - lo[0]), 0.5f * (hi[1] - lo[1]), 0.5f * (hi[2] - lo[2]), 0.0f};
        boundingVolume = enclosing;
        return;
    }
    case ColliderType::Mesh: {
        const auto* surface = reg.try_get<CSurfaceMesh>(e);
        if (surface == nullptr) {
            TARVO_SET_ERROR(error, "ColliderType::Mesh requires a surface mesh");
            return;
        }
        if (RefuseUnsampleableMesh(surface->mesh.get(), params, error)) {
            return;
        }
        auto& collider = reg.emplace<CMeshCollider>(e);
        BuildMeshCollider(collider, surface->mesh);
        if (const int dropped = collider.collider->GetNumDroppedTriangles(); dropped > 0) {
            TARVO_LOG_WARNING("Actor '%s': %d zero-area triangle(s) of the surface mesh left out of the mesh collider.",
                              params.name.c_str(), dropped);
        }
        if (collider.collider->IsClosed() ||
            !ReportOpenColliderSource(*shape, params.name, kOpenMeshColliderConsequence)) {
            LogMeshColliderDiagnostics(*collider.collider, params.name);
        }
        return;
    }
    case ColliderType::Plane: {
        const auto* implicit = dynamic_cast<const ImplicitRigidShape*>(shape.get());
        if (implicit == nullptr) {
            TARVO_SET_ERROR(error, "ColliderType::Plane requires a ShapeHandle representing an infinite plane.");
            return;
        }
        const auto* plane = std::get_if<Plane>(&implicit->GetShape());
        TARVO_ASSERT_MSG(plane != nullptr, "If it were not a plane, then the previous check for ImplicitRigidShape "
                                           "should have changed the ColliderType or returned an error (see above).");
        if (plane != nullptr) {
            // Distances and normals of a plane collider are measured in units of its normal.
            const float n2 = plane->normal[0] * plane->normal[0] + plane->normal[1] * plane->normal[1] +
                             plane->normal[2] * plane->normal[2];
            if (!(n2 > 0.0f && std::isfinite(n2) && std::isfinite(plane->distance))) {
                TARVO_SET_ERROR(error, "ColliderType::Plane requires a plane with a finite, non-zero normal and a "
                                       "finite distance.");
                return;
            }
            reg.emplace<CPlaneCollider>(e).value = *plane;
        }
        return;
    }
    case ColliderType::Sdf: {
        auto gridShape = std::dynamic_pointer_cast<const GridSdfShape>(shape);
        if (gridShape == nullptr) {
            TARVO_SET_ERROR(error, "Not a supported shape type for ColliderType::Sdf");
            return;
        }
        if (gridShape->GetGridSdf() == nullptr &&
            RefuseUnsampleableMesh(gridShape->GetSurfaceMesh().get(), params, error)) {
            return;
        }
        const ContactParams& contact = reg.get<ContactParams>(e);
        GridSdfParams sdf = params.sdf;
        sdf.boundaryPaddingDist = contact.penaltyThresholdDefault + contact.penaltyThresholdExtraPadding;
        ValidateColliderGridSdfParams(sdf, error);
        if (error.IsOK() && gridShape->GetGridSdf() == nullptr && gridShape->GetSurfaceMesh() != nullptr) {
            sdf = ColliderGridParams(*gridShape->GetSurfaceMesh(), params.sdf, sdf.boundaryPaddingDist);
        }
        if (!error.IsOK()) {
            return;
        }
        auto& collider = reg.emplace<CSdfCollider>(e);
        bool pending = false;
        std::shared_ptr<const GridSdf> grid = gridShape->RequestGridSdf(sdf, &pending);
        collider.sdf = grid;
        if (pending) {
            reg.emplace<CSdfColliderPending>(e).shape = std::move(gridShape);
        } else if (grid != nullptr) {
            LogSdfColliderDiagnostics(*grid, params.name.c_str(),
                                      grid->IsClosedMesh() ||
                                          !ReportOpenColliderSource(*gridShape, params.name, kOpenSdfColliderConsequence));
        }
        return;
    }
    case ColliderType::PointCloud:
        TARVO_SET_ERROR(error, "ColliderType::PointCloud is not supported for rigid actors");
        return;
    }
    TARVO_ASSERT_MSG(false, "Invalid ColliderType");
}

NdArray<float, 3> GetBoundingSphereCenter(const AnyShape& volume) {
    return std::visit(
        [](const auto& v) -> Vec3 {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, Sphere>) {
                return v.center;
            } else if constexpr (std::is_same_v<V, Aabb>) {
                return {0.5f * (v.min[0] + v.max[0]), 0.5f * (v.min[1] + v.max[1]), 0.5f * (v.min[2] + v.max[2])};
            } else if constexpr (std::is_same_v<V, Obb>) {
                return {v.transform.translation[0], v.transform.translation[1], v.transform.translation[2]};
            } else {
                return {v.normal[0] * v.distance, v.normal[1] * v.distance, v.normal[2] * v.distance};
            }
        },
        volume);
}

// ---- contact samples

namespace {

// What a corner sample takes of a third of each of its triangles' areas, and how far a triangle's
// normal may part from its corner's mean normal before the corner counts as sharp (cos 20 degrees).
constexpr float kCornerShare = 0.1f;
constexpr float kSharpCornerCos = 0.9397f;

struct PositionKey {
    uint32_t bits[3];
    bool operator==(const PositionKey& other) const {
        return bits[0] == other.bits[0] && bits[1] == other.bits[1] && bits[2] == other.bits[2];
    }
};

struct PositionKeyHash {
    size_t operator()(const PositionKey& key) const {
        uint64_t h = 1469598103934665603ull;
        for (const uint32_t b : key.bits) {
            h = (h ^ b) * 1099511628211ull;
        }
        return size_t(h);
    }
};

PositionKey KeyOf(const Vec3& p) {
    PositionKey key;
    for (int a = 0; a < 3; ++a) {
        // +0 and -0 are one position.
        const float x = p[size_t(a)] == 0.0f ? 0.0f : p[size_t(a)];
        std::memcpy(&key.bits[a], &x, sizeof(float));
    }
    return key;
}

// A surface's triangles over its nodes.
struct SurfaceTriangles {
    Span<const Vec3> nodes;
    Span<const int> triangles;

    size_t Count() const { return triangles.size() / 3; }
    int Node(size_t t, int k) const { return triangles[3 * t + size_t(k)]; }
    const Vec3& Corner(size_t t, int k) const { return nodes[size_t(Node(t, k))]; }
    // Whether the triangle's three nodes are nodes of the surface.
    bool Valid(size_t t) const {
        for (int k = 0; k < 3; ++k) {
            if (Node(t, k) < 0 || size_t(Node(t, k)) >= nodes.size()) {
                return false;
            }
        }
        return true;
    }
};

// The surface's corners. Duplicated vertices (a face's own copies for its normals) are one corner.
struct SurfaceCorners {
    // Each node's corner.
    std::vector<int32_t> ofNode;
    std::vector<Vec3> position;

    size_t Count() const { return position.size(); }
    size_t Of(const SurfaceTriangles& mesh, size_t t, int k) const { return size_t(ofNode[size_t(mesh.Node(t, k))]); }
};

SurfaceCorners GroupCorners(Span<const Vec3> nodes) {
    SurfaceCorners out;
    std::unordered_map<PositionKey, int32_t, PositionKeyHash> cornerAt;
    out.ofNode.assign(nodes.size(), -1);
    for (size_t i = 0; i < nodes.size(); ++i) {
        const auto [it, added] = cornerAt.try_emplace(KeyOf(nodes[i]), int32_t(out.position.size()));
        if (added) {
            out.position.push_back(nodes[i]);
        }
        out.ofNode[i] = it->second;
    }
    return out;
}

// Per triangle its unit normal and area (0 for a degenerate one); per corner the angle-weighted
// sum of its triangles' normals.
struct SurfaceNormals {
    std::vector<Vec3> unitNormal;
    std::vector<float> area;
    std::vector<Vec3> cornerSum;
};

// Adds triangle t's normal to the sums of its three corners, each weighted by its angle there.
void AddCornerAngles(const SurfaceTriangles& mesh, const SurfaceCorners& corners, size_t t, const Vec3& unitNormal,
                     std::vector<Vec3>& cornerSum) {
    const Vec3* corner[3] = {&mesh.Corner(t, 0), &mesh.Corner(t, 1), &mesh.Corner(t, 2)};
    for (int k = 0; k < 3; ++k) {
        const Vec3 u = vec3::Sub(*corner[(k + 1) % 3], *corner[k]);
        const Vec3 v = vec3::Sub(*corner[(k + 2) % 3], *corner[k]);
        const float uv = std::sqrt(vec3::Dot(u, u) * vec3::Dot(v, v));
        const float angle = uv > 0.0f ? std::acos(std::clamp(vec3::Dot(u, v) / uv, -1.0f, 1.0f)) : 0.0f;
        Vec3& sum = cornerSum[corners.Of(mesh, t, k)];
        for (int x = 0; x < 3; ++x) {
            sum[size_t(x)] += angle * unitNormal[size_t(x)];
        }
    }
}

SurfaceNormals MakeSurfaceNormals(const SurfaceTriangles& mesh, const SurfaceCorners& corners) {
    SurfaceNormals out;
    out.unitNormal.assign(mesh.Count(), Vec3{0.0f, 0.0f, 0.0f});
    out.area.assign(mesh.Count(), 0.0f);
    out.cornerSum.assign(corners.Count(), Vec3{0.0f, 0.0f, 0.0f});
    for (size_t t = 0; t < mesh.Count(); ++t) {
        if (!mesh.Valid(t)) {
            continue;
        }
        const Vec3& a = mesh.Corner(t, 0);
        const Vec3 n = vec3::Cross(vec3::Sub(mesh.Corner(t, 1), a), vec3::Sub(mesh.Corner(t, 2), a));
        const float length = std::sqrt(vec3::Dot(n, n));
        if (!(length > 0.0f) || !std::isfinite(length)) {
            continue;
        }
        out.unitNormal[t] = {n[0] / length, n[1] / length, n[2] / length};
        out.area[t] = 0.5f * length;
        AddCornerAngles(mesh, corners, t, out.unitNormal[t], out.cornerSum);
    }
    return out;
}

// Which corners are sharp: those where a triangle's normal parts from the corner's mean normal by
// more than kSharpCornerCos allows.
std::vector<char> FindSharpCorners(const SurfaceTriangles& mesh, const SurfaceCorners& corners,
                                   const SurfaceNormals& normals) {
    std::vector<Vec3> meanNormal(corners.Count(), Vec3{0.0f, 0.0f, 0.0f});
    for (size_t g = 0; g < corners.Count(); ++g) {
        const Vec3& sum = normals.cornerSum[g];
        const float length = std::sqrt(vec3::Dot(sum, sum));
        // A corner of a sheet seen from both sides has no outward direction.
        if (length > 1e-6f && std::isfinite(length)) {
            meanNormal[g] = {sum[0] / length, sum[1] / length, sum[2] / length};
        }
    }
    std::vector<char> sharp(corners.Count(), 0);
    for (size_t t = 0; t < mesh.Count(); ++t) {
        if (normals.area[t] == 0.0f) {
            continue;
        }
        for (int k = 0; k < 3; ++k) {
            const size_t g = corners.Of(mesh, t, k);
            const Vec3& mean = meanNormal[g];
            if (vec3::Dot(mean, mean) > 0.0f && vec3::Dot(normals.unitNormal[t], mean) < kSharpCornerCos) {
                sharp[g] = 1;
            }
        }
    }
    return sharp;
}

// One face plane meeting at a sharp corner, from the triangles of the corner that lie in it.
struct CornerPlane {
    struct Edge {
        int32_t to = -1;
        Vec3 direction;
        int count = 0;
    };
    Vec3 normal;
    // The corner's edges in the plane, each with the number of its triangles.
    std::vector<Edge> edges;
    float shortestEdge = std::numeric_limits<float>::infinity();
    float area = 0.0f;
    std::vector<size_t> triangles;
};

// The plane among the corner's that holds a triangle of normal `normal`, added when none does.
CornerPlane& PlaneOf(std::vector<CornerPlane>& planes, const Vec3& normal) {
    for (CornerPlane& plane : planes) {
        if (vec3::Dot(plane.normal, normal) > 0.9999f) {
            return plane;
        }
    }
    CornerPlane& plane = planes.emplace_back();
    plane.normal = normal;
    return plane;
}

// Adds triangle t, whose corner k is the plane's corner, to the plane: its area and its two edges
// at the corner.
void AddToPlane(const SurfaceTriangles& mesh, const SurfaceCorners& corners, size_t t, int k, float area,
                CornerPlane& plane) {
    for (const int other : {(k + 1) % 3, (k + 2) % 3}) {
        const Vec3 edge = vec3::Sub(mesh.Corner(t, other), mesh.Corner(t, k));
        const float length = vec3::Length(edge);
        const int32_t to = int32_t(corners.Of(mesh, t, other));
        auto known = std::find_if(plane.edges.begin(), plane.edges.end(),
                                  [to](const CornerPlane::Edge& x) { return x.to == to; });
        if (known == plane.edges.end()) {
            plane.edges.push_back({to, vec3::Scale(edge, 1.0f / length), 0});
            known = plane.edges.end() - 1;
        }
        ++known->count;
        plane.shortestEdge = std::min(plane.shortestEdge, length);
    }
    plane.area += area;
    plane.triangles.push_back(t);
}

// Per corner its face planes; none for a corner that is not sharp.
std::vector<std::vector<CornerPlane>> MakeCornerPlanes(const SurfaceTriangles& mesh, const SurfaceCorners& corners,
                                                       const SurfaceNormals& normals, const std::vector<char>& sharp) {
    std::vector<std::vector<CornerPlane>> planes(corners.Count());
    for (size_t t = 0; t < mesh.Count(); ++t) {
        if (normals.area[t] == 0.0f) {
            continue;
        }
        for (int k = 0; k < 3; ++k) {
            const size_t g = corners.Of(mesh, t, k);
            if (sharp[g] != 0) {
                AddToPlane(mesh, corners, t, k, normals.area[t], PlaneOf(planes[g], normals.unitNormal[t]));
            }
        }
    }
    return planes;
}

// Where the plane's sample lies: moved from the corner into the plane along its bisector until it
// lies `inset` from both edges; none when the plane has no one side to move in from. The plane's
// two border edges at the corner (those of one triangle) bound its angle; a plane that goes all
// round its corner, or several times out and in, has no such side.
std::optional<Vec3> PlaneSamplePosition(const CornerPlane& plane, const Vec3& corner, float inset) {
    const Vec3* border[2] = {};
    int borders = 0;
    for (const CornerPlane::Edge& edge : plane.edges) {
        if (edge.count == 1 && borders < 2) {
            border[borders] = &edge.direction;
        }
        borders += edge.count == 1 ? 1 : 0;
    }
    if (borders != 2) {
        return std::nullopt;
    }
    const Vec3 bisector = vec3::Add(*border[0], *border[1]);
    const float length = vec3::Length(bisector);
    const float angle = std::acos(std::clamp(vec3::Dot(*border[0], *border[1]), -1.0f, 1.0f));
    if (!(length > 1e-3f) || !(angle < 3.1f)) {
        return std::nullopt;
    }
    const float along = std::min(inset / std::max(std::sin(0.5f * angle), 1e-3f), 0.3f * plane.shortestEdge);
    return vec3::Add(corner, vec3::Scale(bisector, along / length));
}

// The plane's triangle a sample at `position` lies in (the nearest to holding it, for rounding),
// with the sample's barycentric weights there.
std::pair<int32_t, Vec3> FaceHolding(const SurfaceTriangles& mesh, const CornerPlane& plane, const Vec3& position) {
    int32_t face = int32_t(plane.triangles.front());
    Vec3 best{1.0f, 0.0f, 0.0f};
    float bestLow = -std::numeric_limits<float>::infinity();
    for (const size_t t : plane.triangles) {
        const Vec3& a = mesh.Corner(t, 0);
        const Vec3 e1 = vec3::Sub(mesh.Corner(t, 1), a);
        const Vec3 e2 = vec3::Sub(mesh.Corner(t, 2), a);
        const Vec3 r = vec3::Sub(position, a);
        const float d11 = vec3::Dot(e1, e1);
        const float d12 = vec3::Dot(e1, e2);
        const float d22 = vec3::Dot(e2, e2);
        const float det = d11 * d22 - d12 * d12;
        if (!(det > 0.0f)) {
            continue;
        }
        const float b1 = (d22 * vec3::Dot(r, e1) - d12 * vec3::Dot(r, e2)) / det;
        const float b2 = (d11 * vec3::Dot(r, e2) - d12 * vec3::Dot(r, e1)) / det;
        const Vec3 bary{1.0f - b1 - b2, b1, b2};
        const float low = std::min({bary[0], bary[1], bary[2]});
        if (low > bestLow) {
            bestLow = low;
            best = bary;
            face = int32_t(t);
        }
    }
    return {face, best};
}

// Appends the plane's sample at `position`, which takes kCornerShare of a third of each of the
// plane's triangles' areas from the triangles' own points.
void AddPlaneSample(const SurfaceTriangles& mesh, const CornerPlane& plane, const Vec3& position, CornerSamples& out) {
    const auto [face, barycentric] = FaceHolding(mesh, plane, position);
    out.positions.push_back(position);
    out.normals.push_back(plane.normal);
    out.faces.push_back(face);
    out.barycentrics.push_back(barycentric);
    out.weights.push_back(kCornerShare * plane.area / 3.0f);
    for (const size_t t : plane.triangles) {
        out.triangleShares[t] -= kCornerShare / 3.0f;
    }
}

// The least extent of the points' box.
float LeastExtent(Span<const NdArray<float, 3>> points) {
    if (points.empty()) {
        return 0.0f;
    }
    NdArray<float, 3> lo = points[0];
    NdArray<float, 3> hi = points[0];
    for (const NdArray<float, 3>& p : points) {
        for (size_t a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], p[a]);
            hi[a] = std::max(hi[a], p[a]);
        }
    }
    return std::min({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
}

} // namespace

CornerSamples MakeCornerSamples(Span<const NdArray<float, 3>> nodes, Span<const int> triangles, float inset) {
    const SurfaceTriangles mesh{nodes, triangles};
    CornerSamples out;
    out.triangleShares.assign(mesh.Count(), 1.0f);
    const SurfaceCorners corners = GroupCorners(nodes);
    const SurfaceNormals normals = MakeSurfaceNormals(mesh, corners);
    const std::vector<char> sharp = FindSharpCorners(mesh, corners, normals);
    // Each face plane meeting at a sharp corner gets a sample of its own, with the plane's normal,
    // moved into the plane along the corner's bisector until it lies `inset` from both edges: a
    // face resting on a collider then pushes through its own samples only, the faces standing up
    // from it keep theirs out of the contact band, and friction sees the face's normal.
    const std::vector<std::vector<CornerPlane>> planes = MakeCornerPlanes(mesh, corners, normals, sharp);
    for (size_t g = 0; g < corners.Count(); ++g) {
        for (const CornerPlane& plane : planes[g]) {
            if (const std::optional<Vec3> position = PlaneSamplePosition(plane, corners.position[g], inset)) {
                AddPlaneSample(mesh, plane, *position, out);
            }
        }
    }
    return out;
}

namespace {

// The sphere tree over the samples (their active ones where a subsampling keeps some).
void BuildSampleHierarchy(CContactSamples<TimeStep::Current>& samples, bool activeOnly) {
    BvhTreeParams treeParams;
    treeParams.splittingAlgorithm = BvhSplittingAlgorithm::TopDown_Mean;
    SampleHierarchy hierarchy;
    const auto& treePositions = activeOnly ? samples.activePositions : samples.positions;
    hierarchy.object = std::make_unique<PointSetBvhObject<Sphere>>(
        Span<const NdArray<float, 3>>(treePositions.data(), treePositions.size()));
    if (!treePositions.empty()) {
        hierarchy.tree = std::make_unique<BvhTree<Sphere>>(hierarchy.object.get(), treeParams);
    }
    samples.bsh = std::move(hierarchy);
}

} // namespace

void PlaceCornerSamples(Registry& reg, entt::entity e, bool narrow) {
    CContactBodySize* size = reg.try_get<CContactBodySize>(e);
    CContactSamples<TimeStep::Current>* samples = reg.try_get<CContactSamples<TimeStep::Current>>(e);
    if (size == nullptr || samples == nullptr || size->narrowPlaced == narrow) {
        return;
    }
    const CContactBodySize::CornerSet& set = size->corners[narrow ? 1 : 0];
    if (set.positions.empty() || size->firstCorner + set.positions.size() != samples->positions.size()) {
        return;
    }
    std::copy(set.positions.begin(), set.positions.end(), samples->positions.begin() + ptrdiff_t(size->firstCorner));
    if (auto* lite = reg.try_get<CFemSurfaceDiscretizationLite>(e)) {
        lite->extraSampleFaces = set.faces;
        lite->extraSampleWeights = set.barycentrics;
    }
    samples->fixedExtent = ::tarvo::rigid::MeasureFixedExtent(*samples);
    BuildSampleHierarchy(*samples, false);
    size->narrowPlaced = narrow;
}

void SetupContactSamples(Registry& reg, entt::entity e, const RigidActorParams& params,
                         const CFemSurfaceDiscretization& surface, Error& error) {
    if (params.boundarySubsampling.has_value()) {
        if (!reg.all_of<CSurfaceMesh>(e)) {
            TARVO_SET_ERROR(error, "A boundary mesh is required for hyper-reduction.");
        }
        const float density = params.boundarySubsampling->subsamplingDensity;
        if (!(density >= 0.0f && density <= 1.0f)) {
            TARVO_SET_ERROR(error, "Boundary subsampling density must be between 0 and 1.");
        }
        if (!error.IsOK()) {
            return;
        }
    }
    // Below density 1 only the faces the subsampling keeps take part in contact; a density of
    // exactly 1 makes no mask.
    const CActiveBoundaryFaces* active = nullptr;
    if (params.boundarySubsampling.has_value() && params.boundarySubsampling->subsamplingDensity < 1.0f) {
        active = &reg.emplace<CActiveBoundaryFaces>(
            e, CreateActiveBoundaryFaces(*params.boundarySubsampling, reg.get<CSurfaceMesh>(e).mesh, surface));
    }
    const int pointsPerFace = GetNumQuadraturePointsPerElement(surface);
    const int numPoints = GetNumElements(surface) * pointsPerFace;
    // The corners follow the quadrature points; a subsampled surface keeps its points alone.
    CornerSamples corners;
    const auto* lite = reg.try_get<CFemSurfaceDiscretizationLite>(e);
    // A moving body's contact band may follow its least extent, that of its surface's nodes.
    const bool followsSize = params.contact.bandFollowsBodySize && !params.isStatic;
    const float leastExtent = lite != nullptr && followsSize ? LeastExtent(lite->nodes) : 0.0f;
    CornerSamples wideCorners;
    if (lite != nullptr && active == nullptr) {
        // Beyond the contact threshold and half the smoothing band from the edges (the band the
        // body's contacts take), a face standing up from a face at rest keeps its corner samples
        // out of the band, and a face resting on a collider holds it to the rim.
        ContactParams contact = reg.get<ContactParams>(e);
        const auto insetOf = [](const ContactParams& c) {
            return c.penaltyThresholdDefault + 0.5f * c.penaltySmoothingHalfDistance;
        };
        if (leastExtent > 0.0f) {
            wideCorners = MakeCornerSamples(lite->nodes, lite->connectivity, insetOf(contact));
        }
        NarrowBandToBodySize(contact, leastExtent);
        corners = MakeCornerSamples(lite->nodes, lite->connectivity, insetOf(contact));
        if (corners.triangleShares.size() != size_t(GetNumElements(surface))) {
            corners = CornerSamples{};
        }
        if (wideCorners.positions.size() != corners.positions.size()) {
            wideCorners = CornerSamples{};
        }
        auto& located = reg.get<CFemSurfaceDiscretizationLite>(e);
        located.extraSampleFaces = corners.faces;
        located.extraSampleWeights = corners.barycentrics;
    }
    const int n = numPoints + int(corners.positions.size());
    auto& samples = reg.emplace<CContactSamples<TimeStep::Current>>(e, n);
    samples.normals.assign(static_cast<size_t>(n), Vec3{});
    if (active != nullptr) {
        samples.activePositions.reserve(static_cast<size_t>(n));
        samples.activeIndices.reserve(static_cast<size_t>(n));
    }
    size_t k = 0;
    ForEachQuadraturePoint(surface, [&](const Vec3& x, const Vec3& normal, float w) {
        samples.positions[k] = x;
        samples.weights[k] =
            corners.triangleShares.empty() ? w : w * corners.triangleShares[k / static_cast<size_t>(pointsPerFace)];
        samples.normals[k] = normal;
        if (active != nullptr && active->_activeFaceFlags[k / static_cast<size_t>(pointsPerFace)] != 0) {
            samples.activePositions.push_back(x);
            samples.activeIndices.push_back(static_cast<int32_t>(k));
        }
        ++k;
    });
    for (size_t c = 0; c < corners.positions.size(); ++c, ++k) {
        samples.positions[k] = corners.positions[c];
        samples.weights[k] = corners.weights[c];
        samples.normals[k] = corners.normals[c];
    }
    samples.fixedExtent = ::tarvo::rigid::MeasureFixedExtent(samples);
    // Without the surface's nodes, the samples' own box.
    const float bodySize = leastExtent > 0.0f || !followsSize ? leastExtent : LeastExtent(samples.positions);
    if (bodySize > 0.0f) {
        CContactBodySize& size = reg.emplace_or_replace<CContactBodySize>(e);
        size.leastExtent = bodySize;
        // The ball about the body's origin that holds its samples.
        size.reach = samples.fixedExtent.has_value()
                         ? samples.fixedExtent->radius + vec3::Length(samples.fixedExtent->centre)
                         : bodySize;
        size.bandExtent = reg.all_of<TagArticulatedLinkActor>(e) ? 0.0f : bodySize;
        reg.emplace_or_replace<CContactBandState>(e).keepsColliderBand = size.bandExtent == 0.0f ? 1 : 0;
        size.firstCorner = size_t(numPoints);
        size.corners[1] = {corners.positions, corners.faces, corners.barycentrics};
        size.corners[0] = {wideCorners.positions, wideCorners.faces, wideCorners.barycentrics};
        size.narrowPlaced = true;
        ::tarvo::rigid::PlaceCornerSamples(reg, e, size.bandExtent > 0.0f);
    }
    BuildSampleHierarchy(samples, active != nullptr);

    reg.emplace<CContactCorrespondence<ContactType::Async>>(e, n);
    reg.emplace<CContactCorrespondence<ContactType::Sync>>(e, n);
    reg.emplace<CConservativePotentialColliders<ContactType::Async>>(e);
    reg.emplace<CConservativePotentialColliders<ContactType::Sync>>(e);
    reg.emplace<CPotentialColliders<ContactType::Async>>(e);
    reg.emplace<CPotentialColliders<ContactType::Sync>>(e);
    reg.emplace<CActiveCollisions<ContactType::Async, TimeStep::Current>>(e);
    reg.emplace<CActiveCollisions<ContactType::Async, TimeStep::StageStart>>(e);
    reg.emplace<CActiveCollisions<ContactType::Sync, TimeStep::Current>>(e);
    reg.emplace<CActiveCollisions<ContactType::Sync, TimeStep::StageStart>>(e);
    reg.emplace<CCollJacs<CollRole::Colliding>>(e);
}

} // namespace rigid

// ---- creation

namespace {

using Registry = entt::basic_registry<entt::entity>;

// The refusals that come before anything is added; every one is reported.
bool ValidateRigidActorParams(const RigidActorParams& params, Error& error) {
    ValidateContactParams(params.contact, error);
    if (static_cast<uint32_t>(params.colliderType) > static_cast<uint32_t>(ColliderType::PointCloud)) {
        TARVO_SET_ERROR(error, "Invalid collider type.");
    }
    if (static_cast<uint32_t>(params.boundaryElementType) >
        static_cast<uint32_t>(ActorBoundaryElementType::ExperimentalP1Q16)) {
        TARVO_SET_ERROR(error, "Invalid actor boundary element type.");
    }
    if (params.boundarySubsampling.has_value() &&
        static_cast<uint32_t>(params.boundarySubsampling->strategy) >
            static_cast<uint32_t>(BoundarySubsamplingStrategy::AreaProportional)) {
        TARVO_SET_ERROR(error, "Invalid boundary subsampling strategy.");
    }
    return error.IsOK();
}

// The faces of a static actor's mesh or SDF collider, where it keeps them.
const MeshColliderBvh<Aabb>* StaticMeshColliderOf(const Registry& reg, entt::entity e) {
    if (const auto* sides = reg.try_get<CSdfSideMesh>(e); sides != nullptr && sides->collider != nullptr) {
        return sides->collider.get();
    }
    if (const auto* mesh = reg.try_get<CMeshCollider>(e); mesh != nullptr && mesh->collider != nullptr) {
        return mesh->collider.get();
    }
    return nullptr;
}

// The world box of a static actor's mesh collider, grown by `grow`; false where it has none.
bool StaticWorldBox(const Registry& reg, entt::entity e, float grow, Aabb& out) {
    const MeshColliderBvh<Aabb>* mesh = StaticMeshColliderOf(reg, e);
    const auto* root = reg.try_get<CRootTransform>(e);
    if (mesh == nullptr || root == nullptr || mesh->GetMesh() == nullptr) {
        return false;
    }
    const Aabb& local = mesh->GetMesh()->GetAabb();
    for (int k = 0; k < 3; ++k) {
        out.min[k] = std::numeric_limits<float>::infinity();
        out.max[k] = -std::numeric_limits<float>::infinity();
    }
    for (int corner = 0; corner < 8; ++corner) {
        const NdArray<float, 3> p = root->worldFromLocal.TransformPoint(
            {(corner & 1) != 0 ? local.max[0] : local.min[0], (corner & 2) != 0 ? local.max[1] : local.min[1],
             (corner & 4) != 0 ? local.max[2] : local.min[2]});
        for (int k = 0; k < 3; ++k) {
            out.min[k] = std::min(out.min[k], p[size_t(k)] - grow);
            out.max[k] = std::max(out.max[k], p[size_t(k)] + grow);
        }
    }
    return true;
}

bool BoxesMeet(const Aabb& a, const Aabb& b) {
    return a.min[0] <= b.max[0] && b.min[0] <= a.max[0] && a.min[1] <= b.max[1] && b.min[1] <= a.max[1] &&
           a.min[2] <= b.max[2] && b.min[2] <= a.max[2];
}

// How far apart two static meshes may lie and still cover each other's edges.
constexpr float kCoverReach = 0.01f;

// The static actor's edges built anew against the solid of every static mesh that meets its box,
// its own included (a seam's edges are none); the component removed where none is left.
void BuildStaticEdges(Registry& reg, entt::entity e) {
    const auto* surfaceMesh = reg.try_get<CSurfaceMesh>(e);
    Aabb box;
    if (surfaceMesh == nullptr || surfaceMesh->mesh == nullptr || !StaticWorldBox(reg, e, kCoverReach, box)) {
        return;
    }
    struct Solid {
        const MeshColliderBvh<Aabb>* mesh;
        TransformRT fromEdges;
    };
    std::vector<Solid> solids;
    const TransformRT& placed = reg.get<CRootTransform>(e).worldFromLocal;
    for (const entt::entity other : reg.view<TagStaticActor, CRootTransform>()) {
        Aabb otherBox;
        if (StaticWorldBox(reg, other, 0.0f, otherBox) && BoxesMeet(box, otherBox)) {
            solids.push_back(
                {StaticMeshColliderOf(reg, other), reg.get<CRootTransform>(other).worldFromLocal.Inverse() * placed});
        }
    }
    CColliderEdges edges;
    BuildColliderEdges(*surfaceMesh->mesh, edges, [&](const NdArray<float, 3>& p) {
        return std::any_of(solids.begin(), solids.end(),
                           [&](const Solid& solid) { return InsideClosedMesh(*solid.mesh, solid.fromEdges, p); });
    });
    if (edges.points.empty()) {
        reg.remove<CColliderEdges>(e);
    } else {
        reg.emplace_or_replace<CColliderEdges>(e, std::move(edges));
    }
}

// The sharp edges of a static triangle mesh's collider, held against the faces of the bodies that
// meet them (AddEdgeContacts): a static mesh has no samples of its own, and the other body's lie
// too far apart to meet a thin edge. (A moving mesh's edges are its own samples' to hold.) The
// static meshes it lies against lose the edges it covers.
void EmplaceColliderEdges(Registry& reg, entt::entity e, ColliderType colliderType) {
    if (colliderType != ColliderType::Mesh && colliderType != ColliderType::Sdf) {
        return;
    }
    // Whether its parts touch: the crossing rule then reads no face that lies against its solid.
    CMeshCollider* faces = reg.try_get<CSdfSideMesh>(e);
    if (faces == nullptr) {
        faces = reg.try_get<CMeshCollider>(e);
    }
    if (faces != nullptr && faces->collider != nullptr) {
        faces->buriedFaces = HasBuriedFaces(*faces->collider);
    }
    BuildStaticEdges(reg, e);
    Aabb box;
    if (!StaticWorldBox(reg, e, kCoverReach, box)) {
        return;
    }
    std::vector<entt::entity> others;
    for (const entt::entity other : reg.view<TagStaticActor, CColliderEdges>()) {
        Aabb otherBox;
        if (other != e && StaticWorldBox(reg, other, 0.0f, otherBox) && BoxesMeet(box, otherBox)) {
            others.push_back(other);
        }
    }
    for (const entt::entity other : others) {
        BuildStaticEdges(reg, other);
    }
}

void EmplaceRigidIdentity(Registry& reg, entt::entity e, const RigidActorParams& params) {
    auto& info = reg.emplace<CActorInfo>(e);
    info.name = params.name;
    info.type = ActorType::Rigid;
    auto& root = reg.emplace<CRootTransform>(e);
    root.worldFromLocal = params.worldFromLocal;
    root.worldFromLocalPrev = params.worldFromLocal;
    root.worldFromLocalStageStart = params.worldFromLocal;
}

// The collider kind, and with a shape its bounding volume, contact parameters, collider and layer.
// Without a shape the bounding volume stays as given.
ColliderType EmplaceRigidCollider(Registry& reg, entt::entity e, const RigidActorParams& params,
                                  const std::shared_ptr<const Shape>& shape, AnyShape& boundingVolume, Error& error) {
    ColliderType colliderType = ColliderType::None;
    if (shape != nullptr) {
        colliderType = rigid::ResolveColliderType(reg, e, params, shape, error);
        if (!error.IsOK()) {
            return colliderType;
        }
    }
    reg.emplace<CColliderInfo>(e).type = colliderType;
    if (shape != nullptr) {
        boundingVolume = shape->GetBoundingVolume(error);
        if (!error.IsOK()) {
            return colliderType;
        }
        reg.emplace<ContactParams>(e, params.contact);
        rigid::BuildCollider(reg, e, colliderType, params, shape, boundingVolume, error);
        if (!error.IsOK()) {
            return colliderType;
        }
        // After the collider, so that a refused collider names no new layer.
        EmplaceContactLayer(reg, e, params.layer);
    }
    return colliderType;
}

// The mass properties, given or computed from the shape, and the energy tags that use them.
bool EmplaceRigidMass(Registry& reg, entt::entity e, const RigidActorParams& params,
                      const std::shared_ptr<const Shape>& shape, const std::optional<CFemSurfaceDiscretization>& surface,
                      Error& error) {
    if (params.centerOfMass.has_value() != params.momentOfInertia.has_value()) {
        TARVO_LOG_WARNING("Creating rigid actor \"%s\" with a user-specified center-of-mass but no specified "
                          "moment-of-inertia, or visa versa. Please set both of these parameters, or neither. Tarvo "
                          "will compute the missing data, but it will assume uniform density, which may not be "
                          "correct.\n",
                          params.name.c_str());
    }

    if (shape == nullptr) {
        reg.emplace<CRigidBodyInertia>(e);
    } else {
        const std::optional<rigid::MassProperties> mass =
            rigid::ComputeMassProperties(params, *shape, surface ? &*surface : nullptr, error);
        if (!mass.has_value()) {
            return false;
        }
        reg.emplace<CRigidBodyInertia>(e, mass->centerOfMass, mass->volume, mass->inertia, mass->density);
        reg.emplace<TagUseInertia>(e);
        if (params.hasGravity) {
            reg.emplace<TagUseGravity>(e);
        }
    }
    return true;
}

// The poses at every time step, from the root transform through the centre of mass, and the
// velocity records; returns the current velocity.
RigidBodyVel& EmplaceRigidStates(Registry& reg, entt::entity e, const RigidActorParams& params) {
    reg.emplace<CTimeIntegratorState>(e);
    const CRigidBodyInertia& inertia = reg.get<CRigidBodyInertia>(e);
    auto& state = reg.emplace<CRigidState<TimeStep::Current>>(e);
    rigid::SetRootTransform(params.worldFromLocal, inertia, reg.get<CRootTransform>(e), state);
    const TransformRT pose = state.value;
    reg.emplace<CRigidState<TimeStep::Previous>>(e).value = pose;
    reg.emplace<CRigidState<TimeStep::StageStart>>(e).value = pose;
    reg.emplace<CRigidStageRotation>(e, CRigidStageRotation{Quaternion{}, pose.rotation, pose.rotation});
    reg.emplace<CRigidStageInertia>(e);
    reg.emplace<CIntegrationRigidStates>(e);
    reg.emplace<CRigidVel<TimeStep::Previous>>(e);
    auto& velocity = reg.emplace<CRigidVel<TimeStep::Current>>(e).value;
    reg.emplace<CRigidVel<TimeStep::StageStart>>(e);
    reg.emplace<CIntegrationRigidVels>(e);
    return velocity;
}

// The given initial velocities, refused when not finite.
bool SetInitialRigidVelocity(const RigidActorParams& params, RigidBodyVel& velocity, CPrevRigidVelocity& previous,
                             Error& error) {
    if (params.linearVelocity.has_value()) {
        if (!AllFinite(params.linearVelocity->data(), 3)) {
            TARVO_SET_ERROR(error, "Unable to create dynamic rigid actor. Linear velocity must be finite.");
            return false;
        }
        if (!IsRestorableSpeeds(params.linearVelocity->data(), 3)) {
            TARVO_SET_ERROR(
                error, "Unable to create dynamic rigid actor. Linear velocity must not have a component beyond 1e6.");
            return false;
        }
        velocity.vcom = Point4(*params.linearVelocity, 0.0f);
        previous.linearVelocity = velocity.vcom;
    }
    if (params.angularVelocity.has_value()) {
        if (!AllFinite(params.angularVelocity->data(), 3)) {
            TARVO_SET_ERROR(error, "Unable to create dynamic rigid actor. Angular velocity must be finite.");
            return false;
        }
        if (!IsRestorableSpeeds(params.angularVelocity->data(), 3)) {
            TARVO_SET_ERROR(
                error, "Unable to create dynamic rigid actor. Angular velocity must not have a component beyond 1e6.");
            return false;
        }
        velocity.omega = Point4(*params.angularVelocity, 0.0f);
        velocity.isVSymDirty = true;
        previous.angularVelocity = velocity.omega;
    }
    return true;
}

// The contact samples over the surface and the loads their stiffness follows.
bool EmplaceRigidContact(Registry& reg, entt::entity e, const RigidActorParams& params,
                         const std::optional<CFemSurfaceDiscretization>& surface, Error& error) {
    TARVO_ASSERT_MSG(surface.has_value(), "Surface discretization is missing.");
    if (!surface.has_value()) {
        return false;
    }
    reg.emplace<TagUseContact>(e);
    rigid::SetupContactSamples(reg, e, params, *surface, error);
    if (!error.IsOK()) {
        return false;
    }
    rigid::UpdateOwnWeightPressure(reg, e);
    reg.emplace<CContactLoadFromAbove>(e);
    reg.emplace<CContactHandedDownLoad>(e);
    return true;
}

// Six dofs, seven pose coordinates and the dense 6 x 6 system block.
void EmplaceRigidSystem(Registry& reg, entt::entity e) {
    auto& dofInfo = reg.emplace<CActorDofInfo>(e);
    dofInfo.dofsSize = 6;
    dofInfo.poseSize = 7;
    reg.emplace<CFullSparsityPattern>(e).value = MakeDenseSparsityGraph(6, 6);
    reg.emplace<CActorSnle>(e, DResidualMatrix{std::in_place_index<3>, 6, 6}, PreconditionerType::SymInverse);
    reg.emplace<CActorConvergenceWeights>(e);
    reg.emplace<CConservativeStepBounds>(e);
}

} // namespace

void InitRigidActor(entt::basic_registry<entt::entity>& reg, entt::entity e, const RigidActorParams& params,
                    bool collidingSurface, const std::shared_ptr<const Shape>& shape, Error& error) {
    TARVO_ASSERT_MSG(reg.valid(e), "Expected the caller to create the entity");
    if (!error.IsOK()) {
        return;
    }
    if (!ValidateRigidActorParams(params, error)) {
        return;
    }
    EmplaceRigidIdentity(reg, e, params);
    AnyShape boundingVolume{Sphere{}};
    const ColliderType colliderType = EmplaceRigidCollider(reg, e, params, shape, boundingVolume, error);
    if (!error.IsOK()) {
        return;
    }
    reg.emplace<CBoundingVolume<TimeStep::Current>>(e, boundingVolume);
    reg.emplace<CBoundingVolume<TimeStep::Previous>>(e, boundingVolume);
    auto& prevVelocity = reg.emplace<CPrevRigidVelocity>(e);
    auto& exportParams = reg.emplace<CRigidExportParams>(e);
    exportParams.boundaryElementType = params.boundaryElementType;
    exportParams.boundarySubsampling = params.boundarySubsampling;

    if (params.isStatic) {
        reg.emplace<TagStaticActor>(e);
        EmplaceColliderEdges(reg, e, colliderType);
        prevVelocity.pivot = Point4(rigid::GetBoundingSphereCenter(boundingVolume), 1.0f);
        return;
    }

    reg.emplace<TagRigidActor>(e);
    TARVO_ASSERT_MSG(reg.valid(e), "Expected the caller to create the entity");
    TARVO_ASSERT_MSG(!params.isStatic, "This function is for dynamic rigid actors only");
    const CSurfaceMesh* surfaceMesh = reg.try_get<CSurfaceMesh>(e);
    if (surfaceMesh == nullptr && shape != nullptr && collidingSurface) {
        TARVO_SET_ERROR(error, "Unable to create dynamic rigid actor. The shape must have a surface mesh.");
        return;
    }
    reg.emplace<CDofOffset>(e);
    reg.emplace<CConvergenceStatus>(e);

    // The full discretization serves the mass properties and the contact samples only.
    std::optional<CFemSurfaceDiscretization> surface;
    if (surfaceMesh != nullptr) {
        const std::shared_ptr<const TriangularMesh> mesh = surfaceMesh->mesh;
        reg.emplace<CFemSurfaceDiscretizationLite>(e, MakeSurfaceDiscretizationLite(params.boundaryElementType, *mesh));
        surface = MakeSurfaceDiscretization(params.boundaryElementType, *mesh);
    }
    if (!EmplaceRigidMass(reg, e, params, shape, surface, error)) {
        return;
    }
    RigidBodyVel& velocity = EmplaceRigidStates(reg, e, params);
    const CRigidBodyInertia& inertia = reg.get<CRigidBodyInertia>(e);
    auto& previous = reg.get<CPrevRigidVelocity>(e);
    if (!SetInitialRigidVelocity(params, velocity, previous, error)) {
        return;
    }
    reg.emplace<CDirichletBC<float>>(e);
    reg.emplace<CExternalForces>(e);
    if (shape != nullptr) {
        const Simd<float, 4>& c = inertia.centerOfMass;
        previous.pivot = Simd<float, 4>{c[0], c[1], c[2], 1.0f};
    }

    if (collidingSurface && shape != nullptr) {
        if (!EmplaceRigidContact(reg, e, params, surface, error)) {
            return;
        }
    }
    if (colliderType != ColliderType::None) {
        reg.emplace<CCollJacs<CollRole::Collider>>(e);
    }
    EmplaceRigidSystem(reg, e);
    // A body given contact damping bounces as it says (rigid/tarvo_rigid_impacts.h).
    rigid::KeepContactImpacts(reg, e);
}

} // namespace tarvo
