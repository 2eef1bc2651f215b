#include "tarvo_core/geometry/model_embedding.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "tarvo_core/geometry/bvh_tree.h"
#include "tarvo_core/geometry/model_validation.h"
#include "tarvo_core/geometry/tetrahedral_mesh.h"
#include "tarvo_core/geometry/vec3_ops.h"
#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/utils/log.h"

namespace tarvo::model {
namespace {

using vec3::Sub;
using vec3::Vec3;

constexpr int kMinNodesPerChunk = 256;

// The determinant of the matrix with columns a, b, c (the triple product).
float Det3(const Vec3& a, const Vec3& b, const Vec3& c) {
    return vec3::Dot(a, vec3::Cross(b, c));
}

// The weights w with sum(w_k (c_k, 1)) = (p, 1): the inverse of the matrix with columns (c_k, 1)
// applied to (p, 1). Row k of that inverse is the cofactor column of c_k over the determinant, so
// w_k is the signed volume of the tetrahedron with c_k replaced by p over the whole volume.
void BarycentricWeights(const Vec3 (&c)[4], const Vec3& p, float* weights) {
    const Vec3 e1 = Sub(c[1], c[0]);
    const Vec3 e2 = Sub(c[2], c[0]);
    const Vec3 e3 = Sub(c[3], c[0]);
    const Vec3 d = Sub(p, c[0]);
    const float inverseVolume = 1.0f / Det3(e1, e2, e3);
    weights[0] = Det3(Sub(c[1], p), Sub(c[2], p), Sub(c[3], p)) * inverseVolume;
    weights[1] = Det3(d, e2, e3) * inverseVolume;
    weights[2] = Det3(e1, d, e3) * inverseVolume;
    weights[3] = Det3(e1, e2, d) * inverseVolume;
}

} // namespace

float MaxVisualMeshExtrapolation(const SkinningDataView& skinning) {
    float worst = 0.0f;
    for (const float w : skinning.weights) {
        worst = std::max(worst, -w);
    }
    return worst;
}

void GenerateVisualMeshEmbedding(ModelData& model, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    if (!model.mesh || model.mesh->nodesPerElement != 4) {
        TARVO_SET_ERROR(error, "GenerateVisualMeshEmbedding requires a tetrahedral simulation mesh.");
    }
    if (!model.visualMesh || model.visualMesh->coordinates.empty()) {
        TARVO_SET_ERROR(error, "GenerateVisualMeshEmbedding requires a visual mesh with coordinates.");
    }
    if (!error.IsOK()) {
        return;
    }
    ValidateMeshData(MakeMeshDataView(*model.mesh), std::numeric_limits<int32_t>::max(), error);
    ValidateMeshData(MakeMeshDataView(*model.visualMesh), std::numeric_limits<int32_t>::max(), error);
    if (!error.IsOK()) {
        return;
    }
    const DynamicArray<int32_t>& connectivity = model.mesh->connectivity;
    if (connectivity.size() < 4) {
        TARVO_SET_ERROR(error, "Tetrahedral mesh has no elements.");
        return;
    }

    const Span<const Vec3> nodes = AsPoints(model.mesh->coordinates);
    const Span<const NdArray<int, 4>> tetrahedra = AsElements<4>(connectivity);
    // A tetrahedron without volume has no barycentric coordinates: the mesh refuses it here
    // rather than handing non-finite weights to the visual mesh.
    const auto volume = std::make_shared<const TetrahedralMesh>(nodes, tetrahedra, nullptr, nullptr, error);
    if (!error.IsOK()) {
        return;
    }
    const TetrahedralMeshBvhObject<Aabb> object(volume, Span<const Vec3>());
    const BvhTree<Aabb> tree(&object, BvhTreeParams{});

    const Span<const Vec3> visualNodes = AsPoints(model.visualMesh->coordinates);
    const int numVisualNodes = static_cast<int>(visualNodes.size());
    DynamicArray<int32_t> indices;
    DynamicArray<float> weights;
    indices.Resize(4 * static_cast<size_t>(numVisualNodes));
    weights.Resize(4 * static_cast<size_t>(numVisualNodes));
    ParallelForN("EmbedVisualNodes", numVisualNodes, kMinNodesPerChunk, [&](int i) {
        const Vec3& p = visualNodes[i];
        const int element = tree.FindClosest(p, nullptr);
        const int32_t* corners = connectivity.data() + 4 * static_cast<size_t>(element);
        const Vec3 positions[4] = {nodes[corners[0]], nodes[corners[1]], nodes[corners[2]], nodes[corners[3]]};
        std::copy(corners, corners + 4, indices.data() + 4 * static_cast<size_t>(i));
        BarycentricWeights(positions, p, weights.data() + 4 * static_cast<size_t>(i));
    });

    const float extrapolation = MaxVisualMeshExtrapolation(SkinningDataView{4, indices, weights});
    if (extrapolation > 1.0f) {
        TARVO_LOG_WARNING("Some visual nodes lie up to %.2f element-heights outside the tetrahedral mesh.",
                          static_cast<double>(extrapolation));
    }
    SkinningData& skinning = model.visualMesh->skinning.emplace();
    skinning.weightsPerNode = 4;
    skinning.indices = std::move(indices);
    skinning.weights = std::move(weights);
}

} // namespace tarvo::model
