/*
 * Repairs model data in place and checks it against the rules a usable model must meet.
 * AutoCorrect rescales skinning weights, axes and rotations, sorts node lists and drops optional
 * parts that carry no information; Validate changes nothing and works on a view of the same kind
 * of data, so unnormalized input has to go through AutoCorrect first. Both hand parts of the model
 * to the narrower functions and report through one shared Error. The functions with external
 * linkage return at once if that Error already holds a failure, and later checks rely on what
 * earlier ones established, so their order matters.
 */
#include "tarvo_core/geometry/model_validation.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "model_math.h"
#include "tarvo_core/geometry/vec3_ops.h"
#include "tarvo_core/materials/material_params_utils.h"
#include "tarvo_core/utils/array_checks.h"

namespace tarvo::model {
namespace {

using model_detail::kSmallestNormal;
using vec3::Dot;
using vec3::Sub;

constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

// Euclidean length of the n floats at v, with the squares summed in single precision.
float Length(const float* v, int n) {
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) {
        sum += v[i] * v[i];
    }
    return std::sqrt(sum);
}

// Scales v to unit length when its length is more than 1e-6 away from 1; the smallest normal
// float in the divisor keeps a zero vector finite.
void NormalizeIfNeeded(float* v, int n) {
    const float length = Length(v, n);
    if (std::fabs(length - 1.0f) > 1e-6f) {
        // For ordinary lengths the added term is too small to change the sum. A zero vector stays
        // zero, so it still fails the unit-length tests in Validate. A NaN length never gets here,
        // because the comparison above is false for it.
        const float inverse = 1.0f / (length + kSmallestNormal);
        for (int i = 0; i < n; ++i) {
            v[i] *= inverse;
        }
    }
}

// Normalizes q and then replaces (0, 0, 0, -1) with the identity. A quaternion and its negation
// describe the same rotation, so this changes the representation and not the orientation. Passing
// &q.x with a count of 4 requires x, y, z and w to be consecutive floats in Quaternion.
void NormalizeRotation(Quaternion& q) {
    NormalizeIfNeeded(&q.x, 4);
    if (q.x == 0.0f && q.y == 0.0f && q.z == 0.0f && q.w == -1.0f) {
        q = Quaternion::Identity();
    }
}

bool IsFinite3(const NdArray<float, 3>& v) {
    return IsFiniteBits(v[0]) && IsFiniteBits(v[1]) && IsFiniteBits(v[2]);
}

bool IsFiniteQuaternion(const Quaternion& q) {
    return IsFiniteBits(q.x) && IsFiniteBits(q.y) && IsFiniteBits(q.z) && IsFiniteBits(q.w);
}

// Finite box with max strictly above min on every axis.
bool HasFiniteVolume(const Aabb& box) {
    for (int k = 0; k < 3; ++k) {
        if (!IsFiniteBits(box.min[k]) || !IsFiniteBits(box.max[k]) || !(box.max[k] > box.min[k])) {
            return false;
        }
    }
    return true;
}

// Checks a grid and its optional transform. It does not stop at the first failure, so each test
// must tolerate data that an earlier one rejected. The caller looks at error afterwards.
void ValidateGridSdf(const GridSdfDataView& sdf, Error& error) {
    if (sdf.dims[0] < 2 || sdf.dims[1] < 2 || sdf.dims[2] < 2) {
        TARVO_SET_ERROR(error, "Model SDF has invalid dimensions. The minimum is 2x2x2.");
    }
    if (static_cast<int64_t>(sdf.values.size()) >= kInt32Max) {
        TARVO_SET_ERROR(error, "Model SDF grid is too large.");
    }
    // The first factor is widened so that the multiplication runs in 64 bits: a grid of 2048 x
    // 2048 x 2048 has 2^33 samples, which a 32-bit product could not hold.
    const int64_t product = static_cast<int64_t>(sdf.dims[0]) * sdf.dims[1] * sdf.dims[2];
    if (product != static_cast<int64_t>(sdf.values.size())) {
        TARVO_SET_ERROR(error, "Model SDF value array size must be the product of the grid dimensions.");
    }
    if (!HasFiniteVolume(sdf.bounds)) {
        TARVO_SET_ERROR(error, "Model SDF bounds must have finite volume with (max[i] > min[i]) for each axis.");
    }
    if (!HasFiniteVolume(sdf.negativeValueBounds)) {
        TARVO_SET_ERROR(
            error, "Model SDF negative value bounds must have finite volume with (max[i] > min[i]) for each axis.");
    }
    for (int k = 0; k < 3; ++k) {
        // Touching faces are allowed, as only a negative-value box that reaches beyond the grid
        // fails. Comparisons with NaN are false here, so such bounds are caught by the
        // finite-volume tests above. One failing axis is enough to report.
        if (sdf.negativeValueBounds.min[k] < sdf.bounds.min[k] || sdf.negativeValueBounds.max[k] > sdf.bounds.max[k]) {
            TARVO_SET_ERROR(error, "Model SDF negative value bounds must fit within the overall bounds.");
            break;
        }
    }
    if (!AllFinite(sdf.values)) {
        TARVO_SET_ERROR(error, "Model SDF contains non-finite values.");
    }
    if (sdf.scale) {
        const NdArray<float, 3>& s = *sdf.scale;
        if (!IsFinite3(s)) {
            TARVO_SET_ERROR(error, "Model SDF scale must be finite.");
        }
        // Absolute values are used because mirrored scales are accepted: (-2, 2, 2) has a smallest
        // magnitude of 2 and passes this test, while (1, 1, 0) fails it.
        if (std::min({std::fabs(s[0]), std::fabs(s[1]), std::fabs(s[2])}) <= 1e-6f) {
            TARVO_SET_ERROR(error, "Model SDF scale cannot be zero on any axis.");
        }
        if (!model_detail::IsUniformByAbsoluteValue(s)) {
            TARVO_SET_ERROR(error, "Model SDF scale must be uniform (by absolute value) on all axes.");
        }
    }
    if (sdf.rotation) {
        if (!IsFiniteQuaternion(*sdf.rotation)) {
            TARVO_SET_ERROR(error, "Model SDF rotation must be finite.");
        }
        // This is the tolerance NormalizeIfNeeded uses to decide whether to rescale, so a rotation
        // it leaves alone as close enough to unit length is also accepted here.
        if (std::fabs(sdf.rotation->Norm() - 1.0f) > 1e-6f) {
            TARVO_SET_ERROR(error, "Model SDF rotation must be a unit quaternion.");
        }
    }
    if (sdf.translation && !IsFinite3(*sdf.translation)) {
        TARVO_SET_ERROR(error, "Model SDF translation must be finite.");
    }
}

} // namespace

// Rescales each node's weights in place so that they sum to one; the indices are not changed. The
// layout is weightsPerNode consecutive weights per node. With two weights per node, (2, 2) sums to
// 4 and becomes (0.5, 0.5).
void AutoCorrectSkinning(SkinningData& skinning, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    const int32_t weightsPerNode = skinning.weightsPerNode;
    // Returns immediately because weightsPerNode is used as a divisor below, and a negative value
    // would turn into a huge size_t.
    if (weightsPerNode < 1) {
        TARVO_SET_ERROR(error, "Skinning data must provide at least one weight and one index per node");
        return;
    }
    if (skinning.weights.size() != skinning.indices.size()) {
        TARVO_SET_ERROR(error, "Skinning requires the same number of weights and indices");
    }
    if (skinning.weights.size() % static_cast<size_t>(weightsPerNode) != 0) {
        TARVO_SET_ERROR(error, "Skinning weights and indices must be an even multiple of weightsPerNode.");
    }
    if (!error.IsOK()) {
        return;
    }
    const size_t numNodes = skinning.weights.size() / static_cast<size_t>(weightsPerNode);
    for (size_t node = 0; node < numNodes; ++node) {
        float* weights = skinning.weights.data() + node * static_cast<size_t>(weightsPerNode);
        float sum = 0.0f;
        for (int32_t k = 0; k < weightsPerNode; ++k) {
            sum += weights[k];
        }
        // A sum already within 1e-6 of one is left untouched, so correcting good data does not
        // alter its bits. A NaN sum also fails this comparison and stays in place for the
        // finiteness check in ValidateMeshData.
        if (std::fabs(1.0f - sum) > 1e-6f) {
            // It is the sum that must not vanish, not the single weights: (1, -1) is rejected too,
            // since dividing by its sum is impossible. The loop goes on, so the remaining nodes
            // are still rescaled.
            if (std::fabs(sum) <= 1e-6f) {
                TARVO_SET_ERROR(error, "Skinning weights for each node must be non-zero.");
                continue;
            }
            for (int32_t k = 0; k < weightsPerNode; ++k) {
                weights[k] /= sum;
            }
        }
    }
}

// Brings a model into a canonical form before validation: optional parts that are empty or have no
// effect are removed, and directions and rotations get unit length. It reports only what it cannot
// repair. Several steps still run after an earlier one has failed, so a model that comes back with
// an error may be partly changed.
void AutoCorrect(ModelData& model, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    if (model.mesh && model.mesh->skinning) {
        AutoCorrectSkinning(*model.mesh->skinning, error);
    }
    if (model.visualMesh) {
        // A visual mesh without triangles draws nothing, whatever its coordinates hold.
        if (model.visualMesh->connectivity.empty()) {
            // Dropping the mesh comes before looking at its skinning, so bad skinning on a mesh
            // without triangles raises no error.
            model.visualMesh.reset();
        } else if (model.visualMesh->skinning) {
            AutoCorrectSkinning(*model.visualMesh->skinning, error);
        }
    }
    if (model.blending && model.blending->empty()) {
        model.blending.reset();
    }
    if (model.constrainedNodes) {
        DynamicArray<int32_t>& nodes = *model.constrainedNodes;
        if (nodes.empty()) {
            model.constrainedNodes.reset();
        } else {
            // std::unique removes only adjacent duplicates, so the list has to be sorted first.
            // {5, 2, 5} becomes {2, 5, 5} and then {2, 5}.
            if (!std::is_sorted(nodes.begin(), nodes.end())) {
                std::sort(nodes.begin(), nodes.end());
            }
            nodes.Resize(static_cast<size_t>(std::unique(nodes.begin(), nodes.end()) - nodes.begin()));
        }
    }
    if (model.elementFrameAxes) {
        DynamicArray<float>& axes = *model.elementFrameAxes;
        if (axes.empty()) {
            // The size test must precede the loop, which steps through the array in threes and
            // would otherwise read past the end on a partial last axis.
            model.elementFrameAxes.reset();
        } else if (axes.size() % 3 != 0) {
            TARVO_SET_ERROR(error, "Element frame axes array size must be a multiple of 3");
        } else if (error.IsOK()) {
            for (size_t i = 0; i < axes.size(); i += 3) {
                NormalizeIfNeeded(axes.data() + i, 3);
            }
        }
    }
    if (model.box) {
        NormalizeRotation(model.box->rotation);
    }
    if (model.plane) {
        NormalizeIfNeeded(model.plane->normal.data(), 3);
    }
    if (model.sdf && error.IsOK()) {
        GridSdfData& sdf = *model.sdf;
        // Parts of the transform equal to the identity are removed, and ValidateGridSdf skips
        // absent parts. The comparisons are exact, so a scale of 1.0001 is kept.
        if (sdf.scale && *sdf.scale == NdArray<float, 3>{1.0f, 1.0f, 1.0f}) {
            sdf.scale.reset();
        }
        if (sdf.rotation) {
            const Quaternion& q = *sdf.rotation;
            // Both signs of w stand for no rotation. The reference q is not used after the reset,
            // which ends the life of the value it refers to.
            if (q.x == 0.0f && q.y == 0.0f && q.z == 0.0f && (q.w == 1.0f || q.w == -1.0f)) {
                sdf.rotation.reset();
            } else {
                NormalizeRotation(*sdf.rotation);
            }
        }
        if (sdf.translation && *sdf.translation == NdArray<float, 3>{0.0f, 0.0f, 0.0f}) {
            sdf.translation.reset();
        }
    }
}

// Checks a chain of nodes taken in order, where element k joins node k to node k + 1 and a closed
// chain also joins the last node to the first. Elements that are too short are rejected, as are
// neighbours that fold back on each other.
void ValidatePolylineGeometry(Span<const NdArray<float, 3>> nodes, bool closed, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    const size_t numNodes = nodes.size();
    if (numNodes < 2) {
        TARVO_SET_ERROR(error, "Polyline must have at least 2 nodes");
    }
    // With two nodes a closed loop would run from 0 to 1 and straight back along the same segment.
    if (closed && numNodes < 3) {
        TARVO_SET_ERROR(error, "Closed-loop polyline must have at least 3 nodes");
    }
    if (!error.IsOK()) {
        return;
    }
    const size_t numElements = NumPolylineElements(numNodes, closed);
    // Unit tangent of element k (node k to node k + 1, wrapping), or false when it is too short.
    const auto tangent = [&](size_t k, NdArray<float, 3>& t) {
        // The modulo matters only for the last element of a closed chain: with 4 nodes, element 3
        // runs from node 3 to node 0.
        const NdArray<float, 3> d = Sub(nodes[(k + 1) % numNodes], nodes[k]);
        const float length = std::sqrt(Dot(d, d));
        // Written as a negated comparison so that a NaN length fails as well.
        if (!(length >= 1e-6f)) {
            TARVO_SET_ERROR(error, "Polyline elements must have nonzero length (nodes cannot be coincident)");
            return false;
        }
        t = {d[0] / length, d[1] / length, d[2] / length};
        return true;
    };
    const char* const kTurnMessage = "Consecutive polyline elements cannot have 180-degree tangent rotations";
    NdArray<float, 3> first;
    if (!tangent(0, first)) {
        return;
    }
    // The first tangent is kept apart from the running one because a closed chain needs it again
    // at the end, to test the joint at node 0.
    NdArray<float, 3> previous = first;
    for (size_t k = 1; k < numElements; ++k) {
        NdArray<float, 3> current;
        if (!tangent(k, current)) {
            return;
        }
        // For unit tangents the dot product is the cosine of the turn, so -0.999 rejects turns
        // sharper than about 177.4 degrees. A right-angle turn gives 0 and passes.
        if (Dot(previous, current) < -0.999f) {
            error.SetMessage(kTurnMessage, TARVO_SOURCE_FILE, __LINE__);
        }
        previous = current;
    }
    if (closed && Dot(previous, first) < -0.999f) {
        error.SetMessage(kTurnMessage, TARVO_SOURCE_FILE, __LINE__);
    }
}

// Requires one axis per element, of unit length and perpendicular to that element. Node spacing is
// not tested here; Validate calls this only after ValidateMeshData has run
// ValidatePolylineGeometry on the same nodes.
void ValidatePolylineElementFrameAxes(Span<const NdArray<float, 3>> axes, Span<const NdArray<float, 3>> nodes,
                                      bool closed, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    const size_t numNodes = nodes.size();
    const size_t numElements = NumPolylineElements(numNodes, closed);
    if (axes.size() != numElements) {
        TARVO_SET_ERROR(error, "Element frame axes array size is incorrect. Expected one axis per element.");
        return;
    }
    for (size_t i = 0; i < numElements; ++i) {
        const NdArray<float, 3>& a = axes[i];
        const NdArray<float, 3> d = Sub(nodes[(i + 1) % numNodes], nodes[i]);
        // The added term keeps the division finite for coincident nodes. Their tangent is then
        // zero, and the orthogonality test passes for a finite axis.
        const float inverse = 1.0f / (std::sqrt(Dot(d, d)) + kSmallestNormal);
        const NdArray<float, 3> t{d[0] * inverse, d[1] * inverse, d[2] * inverse};
        if (!IsFinite3(a)) {
            TARVO_SET_ERROR(error, "Element frame axes must be finite.");
        }
        if (std::fabs(std::sqrt(Dot(a, a)) - 1.0f) > 0.001f) {
            TARVO_SET_ERROR(error, "Element frame axes must be unit vectors");
        }
        // For unit vectors this allows the axis to be about 0.06 degrees away from perpendicular.
        if (std::fabs(Dot(a, t)) > 0.001f) {
            TARVO_SET_ERROR(error, "Element frame axes must be orthogonal to elements");
        }
    }
}

namespace {

// An element of the simulation mesh that names one node twice has no length, area or volume:
// every quantity divided by it (element frames, normals, the inverse rest shape) is undefined.
// Visual meshes may hold such triangles: they are only drawn.
void ValidateElementsHaveDistinctNodes(const MeshDataView& mesh, Error& error) {
    if (!error.IsOK() || mesh.nodesPerElement < 2) {
        return;
    }
    const size_t size = size_t(mesh.nodesPerElement);
    for (size_t first = 0; first + size <= mesh.connectivity.size(); first += size) {
        const int32_t* element = mesh.connectivity.data() + first;
        for (size_t a = 1; a < size; ++a) {
            // Each node is compared with those before it in the same element. For (4, 7, 4), the
            // search at a = 2 finds the 4 at position 0. Nodes shared between different elements
            // are normal and are not looked at.
            if (std::find(element, element + a, element[a]) != element + a) {
                TARVO_SET_ERROR(error, "Mesh element repeats a node.");
                return;
            }
        }
    }
}

} // namespace

// Checks a simulation or visual mesh in stages: coordinates, connectivity, skinning, then the
// extra rules for two-node elements. Tests within a stage may all run, but the error check after a
// stage keeps the next one from dividing by a bad element size or indexing arrays of the wrong
// length. maxSkinningIndex is inclusive.
void ValidateMeshData(const MeshDataView& mesh, int32_t maxSkinningIndex, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    const int32_t nodesPerElement = mesh.nodesPerElement;
    if (nodesPerElement < 2 || nodesPerElement > 4) {
        TARVO_SET_ERROR(error, "Mesh element size must be 2 for a polyline mesh, 3 for triangle mesh, or 4 for "
                               "tetrahedral mesh.");
    }
    const size_t numCoordinates = mesh.coordinates.size();
    if (numCoordinates > static_cast<size_t>(kInt32Max)) {
        TARVO_SET_ERROR(error, "Mesh coordinates array is larger than what Tarvo currently supports.");
    }
    if (numCoordinates % 3 != 0) {
        TARVO_SET_ERROR(error, "Mesh coordinates array must be a multiple of 3 (the spatial dimension).");
    }
    if (!error.IsOK()) {
        return;
    }

    const size_t numNodes = numCoordinates / 3;
    if (numNodes < static_cast<size_t>(nodesPerElement)) {
        TARVO_SET_ERROR(error, "Mesh must have coordinates for at least one element.");
    }
    if (!AllFinite(mesh.coordinates)) {
        TARVO_SET_ERROR(error, "Mesh coordinates array contains non-finite values.");
    }
    if (!error.IsOK()) {
        return;
    }

    const size_t numConnectivity = mesh.connectivity.size();
    if (numConnectivity > static_cast<size_t>(kInt32Max)) {
        TARVO_SET_ERROR(error, "Mesh connectivity array is larger than what Tarvo currently supports.");
    }
    if (numConnectivity % static_cast<size_t>(nodesPerElement) != 0) {
        TARVO_SET_ERROR(error, "Mesh connectivity array length must be a multiple of the element size (example: 3 "
                               "indices per triangle).");
    }
    // Connectivity may be empty, so the range is taken only when there are indices. Testing lo
    // first means hi is not negative when it is cast to an unsigned type. Index 0 is valid and the
    // largest valid index is numNodes - 1.
    if (numConnectivity != 0) {
        const auto [lo, hi] = MinMaxOf(mesh.connectivity);
        if (lo < 0 || static_cast<size_t>(hi) >= numNodes) {
            TARVO_SET_ERROR(error, "Mesh connectivity array contains one or more indices that are out-of-bounds. Must "
                                   "be greater than zero and less than the number of nodes.");
        }
    }
    if (!error.IsOK()) {
        return;
    }

    if (mesh.skinning) {
        const SkinningDataView& skinning = *mesh.skinning;
        const int32_t weightsPerNode = skinning.weightsPerNode;
        const size_t numWeights = skinning.weights.size();
        if (weightsPerNode < 1) {
            TARVO_SET_ERROR(error, "Mesh skinning must provide at least one weight and one index per node");
        }
        if (static_cast<int64_t>(numWeights) >= kInt32Max) {
            TARVO_SET_ERROR(error, "Mesh skinning weights array is larger than what Tarvo currently supports.");
        }
        // The count is tested again before the cast because execution continues after the failure
        // above, and a negative count would convert to a huge size_t.
        if (weightsPerNode < 1 || numWeights != numNodes * static_cast<size_t>(weightsPerNode)) {
            TARVO_SET_ERROR(error, "Mesh skinning weights array length is incorrect. Must be the number of nodes times "
                                   "the number of values per node.");
        }
        if (skinning.indices.size() != numWeights) {
            TARVO_SET_ERROR(error, "Mesh skinning indices array must be the same length as the weights array.");
        }
        if (!AllFinite(skinning.weights)) {
            TARVO_SET_ERROR(error, "Mesh skinning weights contains one or more non-finite values.");
        }
        if (error.IsOK() && !skinning.indices.empty()) {
            const auto [lo, hi] = MinMaxOf(skinning.indices);
            if (lo < 0 || hi > maxSkinningIndex) {
                TARVO_SET_ERROR(error, "Mesh skinning contains one or more out-of-bounds indices.");
            }
        }
        // The sizes must have passed before this loop, since it reads weightsPerNode weights for
        // each node without further bounds checks.
        if (error.IsOK()) {
            for (size_t node = 0; node < numNodes; ++node) {
                const float* weights = skinning.weights.data() + node * static_cast<size_t>(weightsPerNode);
                float sum = 0.0f;
                for (int32_t k = 0; k < weightsPerNode; ++k) {
                    sum += weights[k];
                }
                // The tolerance is ten times wider than the one in AutoCorrectSkinning, which
                // leaves room for rounding when rescaled weights are summed again.
                if (std::fabs(1.0f - sum) > 1e-5f) {
                    TARVO_SET_ERROR(error, "Mesh skinning weights should add to one.");
                }
            }
        }
    }

    if (nodesPerElement != 2 || !error.IsOK()) {
        return;
    }
    if (numNodes < 2) {
        TARVO_SET_ERROR(error, "Polyline must have at least 2 nodes");
        return;
    }
    const bool closed = IsClosedPolyline(numConnectivity, numNodes);
    // The geometry is checked even when no connectivity is given, because the order of the nodes
    // alone defines the chain.
    ValidatePolylineGeometry(AsPoints(mesh.coordinates), closed, error);
    if (!error.IsOK() || numConnectivity == 0) {
        return;
    }
    const size_t numElements = NumPolylineElements(numNodes, closed);
    if (numConnectivity != 2 * numElements) {
        TARVO_SET_ERROR(error, "Polyline connectivity size must be 2 * numNodes (closed loop) or 2 * (numNodes - 1) "
                               "(open).");
        return;
    }
    // The pairs must match the implicit order that ValidatePolylineGeometry assumes. A closed
    // chain of 4 nodes needs 8 entries: 0,1, 1,2, 2,3, 3,0. An open one needs the first 6.
    for (size_t i = 0; i < numElements; ++i) {
        if (static_cast<size_t>(mesh.connectivity[2 * i]) != i ||
            static_cast<size_t>(mesh.connectivity[2 * i + 1]) != (i + 1) % numNodes) {
            TARVO_SET_ERROR(error, "Polyline connectivity must be sequential: [0,1], [1,2], ..., [n-1,0] (closed loop) "
                                   "or [0,1], ..., [n-2,n-1] (open).");
            return;
        }
    }
}

// Checks a whole model and returns after the first part that fails. The mesh comes first because
// the node count and polyline flags taken from it are used to check the visual mesh, blending,
// constrained nodes and frame axes.
void Validate(const ModelDataView& model, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    // The SDF is not counted as a shape, so it may accompany any of these four but cannot stand
    // alone.
    const int numShapes = int(model.mesh.has_value()) + int(model.box.has_value()) + int(model.plane.has_value()) +
                          int(model.sphere.has_value());
    if (numShapes != 1) {
        TARVO_SET_ERROR(error, "Model file must contain exactly one type of shape.");
        return;
    }

    // For a model without a mesh these keep their initial values, and the parts that depend on a
    // mesh test for it themselves.
    size_t numNodes = 0;
    bool isPolyline = false;
    bool closedPolyline = false;
    if (model.mesh) {
        // The simulation mesh's own skinning has no upper limit for its indices here, so only
        // negative ones are rejected.
        ValidateMeshData(*model.mesh, std::numeric_limits<int32_t>::max(), error);
        ValidateElementsHaveDistinctNodes(*model.mesh, error);
        if (!error.IsOK()) {
            return;
        }
        numNodes = model.mesh->coordinates.size() / 3;
        isPolyline = model.mesh->nodesPerElement == 2;
        closedPolyline = isPolyline && IsClosedPolyline(model.mesh->connectivity.size(), numNodes);
    }

    if (model.visualMesh) {
        // The visual skinning names simulation nodes, or polyline elements for a rod.
        int32_t maxSkinningIndex = std::numeric_limits<int32_t>::max();
        if (model.mesh) {
            // The limit is the last valid index. An open rod with 5 nodes has 4 elements, so the
            // limit is 5 - 2 = 3; a closed rod with 5 nodes has 5 elements and the limit is 4, the
            // same as for 5 simulation nodes. The cast fits because ValidateMeshData bounds the
            // coordinate count.
            maxSkinningIndex = static_cast<int32_t>(numNodes) - ((isPolyline && !closedPolyline) ? 2 : 1);
        }
        ValidateMeshData(*model.visualMesh, maxSkinningIndex, error);
        if (model.visualMesh->nodesPerElement != 3) {
            TARVO_SET_ERROR(error, "Visual mesh must have 3 nodes per element (triangles).");
        }
        if (!error.IsOK()) {
            return;
        }
        if (isPolyline && !model.visualMesh->skinning) {
            TARVO_SET_ERROR(error, "Polyline mesh with visual mesh requires skinning data for embedding.");
            return;
        }
    }

    if (model.blending) {
        if (!model.mesh) {
            TARVO_SET_ERROR(error, "Model has blending data but no simulation mesh.");
            return;
        }
        for (const BlendingDataView& entry : *model.blending) {
            if (entry.sourceShape.empty()) {
                TARVO_SET_ERROR(error, "Mesh blending must provide a source shape name.");
            }
            // Both arrays hold two values per node, so 10 simulation nodes need 20 weights and 20
            // indices.
            if (entry.weights.size() != 2 * numNodes) {
                TARVO_SET_ERROR(error, "Mesh blending weights array length is incorrect. Expected 2 values per node.");
            }
            if (!AllFinite(entry.weights)) {
                TARVO_SET_ERROR(error, "Mesh blending weights array contains non-finite values.");
            }
            if (entry.indices.size() != 2 * numNodes) {
                TARVO_SET_ERROR(error, "Mesh blending indices array length is incorrect. Expected 2 values per node.");
            }
            if (!error.IsOK()) {
                return;
            }
            if (!entry.indices.empty() && MinMaxOf(entry.indices).first < 0) {
                TARVO_SET_ERROR(error, "Mesh blending indices cannot be negative.");
                return;
            }
        }
    }

    if (model.constrainedNodes) {
        if (!model.mesh) {
            TARVO_SET_ERROR(error, "Model has constrained nodes but no simulation mesh.");
            return;
        }
        const Span<const int32_t> nodes = *model.constrainedNodes;
        // An empty list is accepted. Neither sorted order nor uniqueness is required here;
        // AutoCorrect is what establishes them.
        if (!nodes.empty()) {
            if (static_cast<int64_t>(nodes.size()) >= kInt32Max) {
                TARVO_SET_ERROR(error, "Mesh constrained nodes array size is larger than Tarvo currently supports.");
            }
            const auto [lo, hi] = MinMaxOf(nodes);
            if (lo < 0 || static_cast<size_t>(hi) >= numNodes) {
                TARVO_SET_ERROR(error, "Mesh constrained nodes array contains one or more out-of-bounds indices");
            }
        }
        if (!error.IsOK()) {
            return;
        }
    }

    if (model.elementFrameAxes) {
        // This test also guards the mesh accesses below, since isPolyline can be true only when a
        // mesh is present.
        if (!isPolyline) {
            TARVO_SET_ERROR(error, "Model should only have element frame axes if the mesh is a polyline mesh (2 nodes "
                                   "per element).");
            return;
        }
        const Span<const float> axes = *model.elementFrameAxes;
        if (model.mesh->coordinates.size() % 3 != 0) {
            TARVO_SET_ERROR(error, "Coordinates array must be a multiple of 3 in size.");
        }
        if (static_cast<int64_t>(axes.size()) >= kInt32Max) {
            TARVO_SET_ERROR(error, "Element frame axes array is too large.");
        }
        if (axes.size() % 3 != 0) {
            TARVO_SET_ERROR(error, "Element frame axes array size must be a multiple of 3.");
        }
        if (!error.IsOK()) {
            return;
        }
        // Both arrays are regrouped as points of three floats, which is why their lengths are
        // tested for a multiple of 3 beforehand.
        ValidatePolylineElementFrameAxes(AsPoints(axes), AsPoints(model.mesh->coordinates), closedPolyline, error);
        if (!error.IsOK()) {
            return;
        }
    }

    if (model.box) {
        const Box& box = *model.box;
        if (!IsFinite3(box.center) || !IsFinite3(box.halfExtents) || !IsFiniteQuaternion(box.rotation)) {
            TARVO_SET_ERROR(error, "Implicit box data contains non-finite values");
        }
        // Zero and negative half extents fail here. Non-finite values need the separate test
        // above, because an ordered comparison with NaN is false.
        if (std::min({box.halfExtents[0], box.halfExtents[1], box.halfExtents[2]}) < 1.1920929e-7f) {
            TARVO_SET_ERROR(error, "Implicit box must have positive volume");
        }
        if (std::fabs(box.rotation.Norm() - 1.0f) > 1e-6f) {
            TARVO_SET_ERROR(error, "Implicit box rotation should be a unit quaternion.");
        }
        if (!error.IsOK()) {
            return;
        }
    }

    if (model.plane) {
        const Plane& plane = *model.plane;
        if (!IsFinite3(plane.normal) || !IsFiniteBits(plane.distance)) {
            TARVO_SET_ERROR(error, "Implicit plane data contains non-finite values");
        }
        // A NaN length would pass this comparison, so the finiteness test above is what rejects
        // such a normal.
        if (std::fabs(Length(plane.normal.data(), 3) - 1.0f) > 1e-6f) {
            TARVO_SET_ERROR(error, "Implicit plane normal must be unit length");
        }
        if (!error.IsOK()) {
            return;
        }
    }

    if (model.sphere) {
        const Sphere& sphere = *model.sphere;
        if (!IsFinite3(sphere.center) || !IsFiniteBits(sphere.radius)) {
            TARVO_SET_ERROR(error, "Implicit sphere data contains non-finite values.");
        }
        if (sphere.radius <= 0.0f) {
            TARVO_SET_ERROR(error, "Implicit sphere radius must be greater than zero.");
        }
        if (!error.IsOK()) {
            return;
        }
    }

    if (model.sdf) {
        ValidateGridSdf(*model.sdf, error);
        if (!error.IsOK()) {
            return;
        }
    }

    if (model.material) {
        if (!model.mesh) {
            TARVO_SET_ERROR(error, "Model has per-element material data, but no simulation mesh.");
            return;
        }
        const int32_t nodesPerElement = model.mesh->nodesPerElement;
        const size_t numConnectivity = model.mesh->connectivity.size();
        // A mesh without connectivity counts as zero elements. Otherwise 12 indices with 4 nodes
        // per element give 3. ValidateMeshData has limited the connectivity size to the int32_t
        // range, so the cast does not truncate.
        const int numElements =
            (nodesPerElement < 1 || numConnectivity == 0) ? 0 : static_cast<int>(numConnectivity / nodesPerElement);
        ValidateSoftMaterialParams(*model.material, numElements, error);
    }
}

} // namespace tarvo::model
