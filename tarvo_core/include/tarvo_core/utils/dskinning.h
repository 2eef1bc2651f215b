#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tarvo_core/export.h"
#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/linear_algebra/sparse_matrix.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_core/utils/transform.h"

namespace tarvo {

// Similarity transform p -> scale R(rotation) p + translation: scale first, then rotate, then
// translate. The default is the identity.
struct TransformSRT {
    Quaternion rotation;
    NdArray<float, 3> translation{};
    float scale = 1.0f;

    TransformSRT() = default;
    TransformSRT(const Quaternion& q, const NdArray<float, 3>& t, float s) : rotation(q), translation(t), scale(s) {}
    // A rigid transform is a similarity of scale 1.
    TransformSRT(const TransformRT& rt) : rotation(rt.rotation), translation(rt.translation), scale(1.0f) {}
};

// Per-vertex skinning weights (weightsPerNode slots per vertex, each a bone index and a weight)
// regrouped by bone: the entries of bone b are entries[boneRanges[b] .. boneRanges[b + 1]).
struct TARVO_CORE_API SkinningWeightsByBone {
    struct Entry {
        int32_t bone = 0;
        int32_t vertex = 0;
        float weight = 0.0f;
    };

    std::vector<Entry> entries;       // ascending bone; one entry per (bone, vertex), weights summed
    std::vector<uint64_t> boneRanges; // numBones + 1 offsets, first 0, last entries.size()
    int32_t numVertices = 0;

    // Slot k of vertex i is element i * weightsPerNode + k of both spans. Slots of weight 0.0
    // (either sign) are skipped. The span sizes are assertions; bone indices outside
    // [0, numBones) and a negative slot count are bad data: recorded in error (or logged by the
    // overload without one), and the table is left with no entries.
    SkinningWeightsByBone(Span<const int> skinIdx, Span<const float> skinWeight, int weightsPerNode, int numBones,
                          Error& error);
    SkinningWeightsByBone(Span<const int> skinIdx, Span<const float> skinWeight, int weightsPerNode, int numBones);

    // True when some bone has no entry.
    bool HasUnusedBones() const;
};

// The transforms placed before and after one bone's driving transform T: the bone matrix is
// M = Mat(postTransform) Mat(T) Mat(preTransform).
struct DTransformParameterization {
    TransformSRT preTransform;
    TransformSRT postTransform;
};

// One parameterisation per bone, in bone order.
struct TARVO_CORE_API DTransformParameterizationCollection : std::vector<DTransformParameterization> {
    using std::vector<DTransformParameterization>::vector;

    // preTransform = scaling(scale) o inverse(rootFromBone) o scaling(1 / scale), postTransform
    // the identity; with scale 1 this is classic linear blend skinning. scale and the
    // transforms' scales must be non-zero.
    static DTransformParameterizationCollection FromRootFromBone(const std::vector<TransformSRT>& rootFromBone,
                                                                 float scale);
    static DTransformParameterizationCollection FromRootFromBone(const std::vector<TransformRT>& rootFromBone);
};

// Linear blend skinning with derivatives. Positions are three floats per vertex. The computing
// operations process every vertex when vertexSubset is empty, else exactly the listed vertices,
// and leave every other vertex's output untouched. boneTransforms holds at least boneCount
// transforms in bone order.
class TARVO_CORE_API DSkinningTransform {
public:
    using ConstVector = Matrix<float const, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View>;
    using Vector = Matrix<float, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View>;
    using ConstRows3 = Matrix<float const, -1, 3, krylov::Direction::RowMajor, krylov::Ownership::View>;
    using Rows3 = Matrix<float, -1, 3, krylov::Direction::RowMajor, krylov::Ownership::View>;
    using Jacobian = SparseMatrix<float, int, int, DynamicArray>;

    struct BoneWeight {
        int32_t bone = 0;
        float weight = 0.0f;
    };

    // Without a collection every bone gets identity pre- and post-transforms.
    explicit DSkinningTransform(const SkinningWeightsByBone& weights,
                                std::optional<DTransformParameterizationCollection> transforms = std::nullopt);

    static std::vector<std::vector<BoneWeight>> BuildPerVertexBones(const SkinningWeightsByBone& weights);

    // positions[v] = sum over the vertex's bones of w M_b [p_v; 1]. A vertex without bones gets
    // the empty sum, zero.
    void Transform(Span<const TransformRT> boneTransforms, ConstVector restPositions, Vector positions,
                   Span<const int> vertexSubset) const;

    // Rows 3v .. 3v+2 of out = L_v (rows 3v .. 3v+2 of in), L_v the vertex's blended linear map.
    void DTransform(Span<const TransformRT> boneTransforms, ConstRows3 in, Rows3 out,
                    Span<const int> vertexSubset) const;

    // Writes the values of the Jacobian of the skinned positions with respect to the bones:
    // per bone a translation (3 columns) and a small rotation applied on the left of the
    // bone's rotation (3 columns). The pattern must come from CreateDTransformDBonesMatrix.
    void DTransformDBones(Span<const TransformRT> boneTransforms, ConstVector restPositions, Jacobian& jacobian,
                          Span<const int> vertexSubset) const;

    // 3 rows per vertex, 6 columns per bone; each row of vertex v lists the 6 columns of each
    // of its bones in ascending bone order. Values start at zero.
    Jacobian CreateDTransformDBonesMatrix() const;

    std::vector<std::vector<BoneWeight>> perVertexBones;
    DTransformParameterizationCollection transforms;
    int32_t boneCount = 0;
    int32_t numInfluences = 0;

private:
    // The number of vertices processed, after checking the subset and the output size.
    size_t CheckProcessed(int64_t inputRows, int64_t outputRows, Span<const int> vertexSubset) const;
};

} // namespace tarvo
