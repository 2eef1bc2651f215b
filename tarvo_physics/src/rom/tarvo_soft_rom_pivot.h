#pragma once

// The local frame of reduced-order actors. A ROM actor's displacement is first formed in a local
// frame (uL); its world positions are x = R (X + uL - c) + t + c, with (R, t) the actor's rigid
// state and c its pivot, and its world displacement is x - X. These functions move positions and
// Jacobian rows between the frames for a set of nodes.
//
// Node sets are (indices, count); a count of 0 means every node, the node count then coming from
// the length of the vector or the row count of the matrix walked. Node i owns entries and rows
// 3i, 3i + 1 and 3i + 2. Nothing here allocates or checks sizes.

#include <cstdint>

#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_core/utils/transform.h"

#include "actor/tarvo_common_components.h"

namespace tarvo::rom {

struct NodeSet {
    const int32_t* nodes = nullptr;
    int32_t count = 0;

    bool All() const { return count == 0; }
};

using RomVectorView = Matrix<float, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View>;
using RomConstVectorView = Matrix<const float, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View>;

// A row-major matrix seen in place: element (i, j) at data[i * rowStride + j].
template <typename T> struct RowMatrixView {
    T* data = nullptr;
    int32_t rows = 0;
    int32_t cols = 0;
    int32_t rowStride = 0;

    T* Row(int64_t i) const { return data + i * rowStride; }
    bool Empty() const { return int64_t(rows) * cols == 0; }
};

template <typename M> RowMatrixView<float> ViewOf(M& m) {
    return {m.Data(), m.Rows(), m.Cols(), m.Cols()};
}
template <typename M> RowMatrixView<const float> ConstViewOf(const M& m) {
    return {m.Data(), m.Rows(), m.Cols(), m.Cols()};
}

namespace rigid_transform {

// A rotation, a uniform scale and a translation: p -> scale R p + translation.
struct ScaledTransform {
    Quaternion rotation;
    NdArray<float, 3> translation{};
    float scale = 1.0f;

    static ScaledTransform Translation(const NdArray<float, 3>& t) { return {Quaternion::Identity(), t, 1.0f}; }
};

namespace details {

// The 3x4 affine map Post o Rigid o Pre: rows of the linear part, then the translation.
struct Affine3 {
    float m[3][3];
    float t[3];
};
Affine3 ComposeAffine(const TransformRT& rigid, const ScaledTransform& pre, const ScaledTransform& post);

// positions = X + displacement over the node set.
void ComputePositions(Span<const NdArray<float, 3>> referencePositions, NodeSet nodes, RomConstVectorView displacement,
                      RomVectorView positions);

// vector -= X over the node set.
void SubtractMeshCoordinates(Span<const NdArray<float, 3>> referencePositions, NodeSet nodes, RomVectorView vector);

// output = Post(Rigid(Pre(input))) for each position of the node set; with every node it walks
// the input three floats at a time.
void TransformPositions(const TransformRT& rigid, RomConstVectorView input, RomVectorView output,
                        const ScaledTransform& pre, const ScaledTransform& post, NodeSet nodes);

// out (3 x n, rows outStride apart) = M (3 x 3, row-major) * in (3 x n, rows inStride apart).
void MultiplyRows3(const float (&M)[3][3], const float* in, int32_t inStride, float* out, int32_t outStride,
                   int32_t n);

// For each node of the set, output rows 3i .. 3i + 2 = M * input rows 3i .. 3i + 2, M the linear
// part of Post o Rigid o Pre, over the output's columns.
void RotateJacobianBlocks(const TransformRT& rigid, RowMatrixView<const float> input, RowMatrixView<float> output,
                          const ScaledTransform& pre, const ScaledTransform& post, NodeSet nodes);

// For each node of the set, with y = R Pre(p_i) and A Post's scaled rotation: columns 0-2 of rows
// 3i .. 3i + 2 = A (translation) and columns 3-5 = -A [y]x (rotation increment on the left).
void FillRigidJacobianColumns(const TransformRT& rigid, RomConstVectorView positions, RowMatrixView<float> output,
                              const ScaledTransform& pre, const ScaledTransform& post, NodeSet nodes);

} // namespace details

// Moves a local displacement to the world frame about the pivot, over the node set:
// positions = X + u, then u = c + R (positions - c) + t - X. Then the Jacobian rows: without rigid
// columns out = R * in per node; with them, the translation and rotation columns first and R * in
// from column 6 on. Both Jacobians must be given ("Missing Jacobians.").
void ApplyLocalFrameTransform(Span<const NdArray<float, 3>> referencePositions, NodeSet nodes,
                              const NdArray<float, 3>& pivot, const TransformRT& rigid, RomVectorView positions,
                              RomVectorView displacement, const RowMatrixView<const float>* inJacobian,
                              const RowMatrixView<float>* outJacobian, bool withRigidColumns);

// The inverse of the move above, over every node: a world displacement u becomes the local
// displacement c + R^T (X + u - c) - R^T t - X, in place; positions keeps X + u.
void WorldToLocalDisplacement(Span<const NdArray<float, 3>> referencePositions, const NdArray<float, 3>& pivot,
                              const TransformRT& rigid, RomVectorView positions, RomVectorView displacement);

} // namespace rigid_transform
} // namespace tarvo::rom
