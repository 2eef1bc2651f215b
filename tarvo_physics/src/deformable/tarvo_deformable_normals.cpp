/*
 * Computes surface normals of deformed linear elements and writes them per contact sample into the
 * collision results. For each collision with samples, the setup function picks the displacement
 * and the collider rotations, and WriteNormals walks the samples, loads an element's displaced
 * nodes, takes the normal and rotates it, root rotation first. ElementNormal hides the difference
 * between tetrahedron faces and triangles, so Load has to run before Normal. Collisions are
 * handled in parallel, and each iteration writes only to its own result.
 */
#include "deformable/tarvo_deformable_normals.h"

#include <climits>
#include <cmath>
#include <limits>
#include <type_traits>
#include <variant>

#include "tarvo_core/geometry/vec3_ops.h"
#include "tarvo_core/tasks/parallel_for.h"

namespace tarvo::deformable {
namespace {

using Vec3 = NdArray<float, 3>;
using Rows = NdArray<Simd<float, 4>, 3>;

using vec3::Cross;
Vec3 Turn(const Rows& r, const Vec3& v) {
    Vec3 out;
    for (size_t i = 0; i < 3; ++i) {
        out[i] = r[i][0] * v[0] + r[i][1] * v[1] + r[i][2] * v[2];
    }
    return out;
}

// Turn(Product(a, b), v) equals Turn(a, Turn(b, v)) up to rounding, so b acts first. The fourth
// lanes stay zero.
Rows Product(const Rows& a, const Rows& b) {
    Rows out{};
    for (size_t i = 0; i < 3; ++i) {
        for (size_t j = 0; j < 3; ++j) {
            out[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
        }
    }
    return out;
}

// Outward normals of the reference tetrahedron's faces (node 0 at the origin, 1 to 3 on the axes).
constexpr float kDiagonal = 0.577350259f;
// Row f belongs to the face opposite node 3 - f, so the order has to agree with the local face
// numbers callers pass: row 0 is the face z = 0 through nodes 0, 1 and 2.
constexpr float kReferenceNormals[4][3] = {
    {0.0f, 0.0f, -1.0f}, {0.0f, -1.0f, 0.0f}, {-1.0f, 0.0f, 0.0f}, {kDiagonal, kDiagonal, kDiagonal}};

Vec3 Displaced(const Vec3& rest, const float* u, int node) {
    // The 64-bit product keeps the offset from overflowing int on large meshes.
    const float* d = u + 3 * int64_t(node);
    return {rest[0] + d[0], rest[1] + d[1], rest[2] + d[2]};
}

// The current corners of an element and its normal at one point.
template <typename E> struct ElementNormal;

template <int Q> struct ElementNormal<TraceElement<Q>> {
    // All four corners are kept, although a face has three, because the normal is computed from
    // the deformation of the whole tetrahedron.
    NdArray<Vec3, 4> x{};
    void Load(const TraceElement<Q>& e, const float* u) {
        const NdArray<int, 4>& tet = e.parent->tetrahedra[size_t(e.parent->elementIndex)];
        for (size_t a = 0; a < 4; ++a) {
            x[a] = Displaced(e.corners[a], u, tet[a]);
        }
    }
    // F = dx/dxi of a linear tetrahedron has the columns x_k - x_0.
    Vec3 Normal(const TraceElement<Q>& e) const { return TetrahedronFaceNormal(x, e.parentLocalFace); }
};

// A linear triangle is flat, so its normal is the same at each of its quadrature points and Normal
// needs no point index.
template <int Q> struct ElementNormal<triangular::Pk2DElement<1, Q>> {
    NdArray<Vec3, 3> x{};
    void Load(const triangular::Pk2DElement<1, Q>& e, const float* u) {
        for (size_t a = 0; a < 3; ++a) {
            x[a] = Displaced(e.corners[a], u, e.connectivity[size_t(3 * e.elementIndex) + a]);
        }
    }
    Vec3 Normal(const triangular::Pk2DElement<1, Q>&) const { return TriangleNormal(x[0], x[1], x[2]); }
};

template <typename E>
void WriteNormals(const FemDiscretization<E>& discretization, const float* u, const Rows& rootRows,
                  const DynamicArray<Rows>& rotations, ContactDetectionResult& result) {
    constexpr int kPoints = E::kNumQuadraturePoints;
    const size_t n = result.sampleIndices.size();
    result.sampleNormals.Resize(n);
    const bool one = rotations.size() == 1;
    // One combined matrix serves when there is a single collider rotation. With no rotation at all
    // the normals stay in world axes.
    const Rows shared = rotations.empty() ? rootRows : Product(rotations[0], rootRows);
    ElementNormal<E> element;
    int loaded = -1;
    for (size_t i = 0; i < n; ++i) {
        const int e = result.sampleIndices[i] / kPoints;
        const E& record = discretization.femElements[size_t(e)];
        // Neighbouring samples of one element reuse its corners. With 3 points per element,
        // samples 3, 4, 5, 6 give elements 1, 1, 1, 2 and two loads. Unsorted samples still come
        // out right, at the price of more loads.
        if (e != loaded) {
            element.Load(record, u);
            loaded = e;
        }
        const Vec3 normal = element.Normal(record);
        // With several rotations, entry i belongs to sample i, so the list has to be as long as
        // the sample list.
        result.sampleNormals[i] =
            one || rotations.empty() ? Turn(shared, normal) : Turn(rotations[i], Turn(rootRows, normal));
    }
}

} // namespace

Rows RotationRowsOf(const Quaternion& q) {
    Rows rows{};
    for (size_t j = 0; j < 3; ++j) {
        Vec3 axis{0.0f, 0.0f, 0.0f};
        axis[j] = 1.0f;
        // The image of axis j under the rotation is column j of the matrix, hence the transposed
        // write into rows.
        const Vec3 column = q.Rotate(axis);
        for (size_t i = 0; i < 3; ++i) {
            rows[i][j] = column[i];
        }
    }
    return rows;
}

Vec3 TetrahedronFaceNormal(const NdArray<Vec3, 4>& x, int face) {
    // The mask keeps the table index within 0 to 3.
    const float* reference = kReferenceNormals[face & 3];
    Vec3 c[3];
    for (size_t k = 0; k < 3; ++k) {
        c[k] = Vec3{x[k + 1][0] - x[0][0], x[k + 1][1] - x[0][1], x[k + 1][2] - x[0][2]};
    }
    // These cross products are the columns of cof(F), and their cyclic order fixes the sign. For
    // the undeformed reference tetrahedron they are the x, y and z axes, so face 0 gives (0, 0,
    // -1).
    const Vec3 c12 = Cross(c[1], c[2]);
    const Vec3 c20 = Cross(c[2], c[0]);
    const Vec3 c01 = Cross(c[0], c[1]);
    Vec3 n;
    for (size_t j = 0; j < 3; ++j) {
        n[j] = reference[0] * c12[j] + reference[1] * c20[j] + reference[2] * c01[j];
    }
    const float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    // A face collapsed to a line or a point has no direction to give.
    if (!(length > 0.0f)) {
        // The negated comparison also sends a NaN length here.
        return {0.0f, 0.0f, 0.0f};
    }
    return {n[0] / length, n[1] / length, n[2] / length};
}

Vec3 TriangleNormal(const Vec3& x0, const Vec3& x1, const Vec3& x2) {
    // For (0, 0, 0), (1, 0, 0), (0, 1, 0) this is (0, 0, 1); swapping two nodes flips it.
    const Vec3 n = Cross({x1[0] - x0[0], x1[1] - x0[1], x1[2] - x0[2]}, {x2[0] - x0[0], x2[1] - x0[1], x2[2] - x0[2]});
    const float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]) + std::numeric_limits<float>::min();
    return {n[0] / length, n[1] / length, n[2] / length};
}

template <ContactType T, typename Discretization>
void SetupActiveCollisionNormals(bool explicitNormals, const Discretization& discretization,
                                 const CFinalDisplacementRef<TimeStep::Current>& current,
                                 const CFinalDisplacementRef<TimeStep::StageStart>& stageStart,
                                 const CRootTransform& root, CActiveCollisions<T, TimeStep::Current>& collisions) {
    const float* u = explicitNormals ? stageStart.data : current.data;
    if (u == nullptr) {
        return;
    }
    // The current root rotation under both settings: the stage-start state changes the shape and
    // the collider, not the frame the actor is posed in now.
    const Rows rootRows = RotationRowsOf(root.worldFromLocal.rotation);
    std::vector<ActiveCollision>& list = collisions.value;
    ParallelForRange("SetupCollisionResultNormals", 0, int(list.size()), 1, INT_MAX, [&](int begin, int end) {
        for (int c = begin; c < end; ++c) {
            ContactDetectionResult& result = list[size_t(c)].result;
            if (result.sampleIndices.empty()) {
                continue;
            }
            // Has to follow the same switch as u above, so that shape and collider pose belong to
            // the same moment.
            const DynamicArray<Rows>& rotations =
                explicitNormals ? result.stageStartColliderRotations : result.colliderRotations;
            std::visit([&](const auto& fem) { WriteNormals(fem, u, rootRows, rotations, result); },
                       discretization.value);
        }
    });
}

#define TARVO_DEFORMABLE_NORMALS(T, D)                                                                                 \
    template void SetupActiveCollisionNormals<T, D>(                                                                   \
        bool, const D&, const CFinalDisplacementRef<TimeStep::Current>&,                                               \
        const CFinalDisplacementRef<TimeStep::StageStart>&, const CRootTransform&,                                     \
        CActiveCollisions<T, TimeStep::Current>&);
// The template body lives in this source file, so a further pair of contact type and
// discretization needs its own line here to link. Its elements also need an ElementNormal
// specialization.
TARVO_DEFORMABLE_NORMALS(ContactType::Async, CFemBoundaryDiscretization)
TARVO_DEFORMABLE_NORMALS(ContactType::Sync, CFemBoundaryDiscretization)
TARVO_DEFORMABLE_NORMALS(ContactType::Async, CFemSurfaceDiscretization)
TARVO_DEFORMABLE_NORMALS(ContactType::Sync, CFemSurfaceDiscretization)
#undef TARVO_DEFORMABLE_NORMALS

} // namespace tarvo::deformable
