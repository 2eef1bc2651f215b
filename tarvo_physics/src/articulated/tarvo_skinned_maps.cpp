/*
 * Carries contact derivatives from a member's dofs through blending and skinning to the nodes of a
 * colliding skin. For a blended stage, GetInputDofs first turns requested skin nodes into member
 * nodes, the caller supplies the Jacobian at those nodes, and ComputeJacobian scales it into skin
 * rows. A skinned stage also has a direct dependence on the skeleton, which ComputeJacobianBlocks
 * copies out of the skin Jacobian. Value blocks hold three components per column, and index lists
 * are either shared by all rows or kept per row.
 */
#include "articulated/tarvo_skinned_maps.h"

#include <cmath>

#include "tarvo_core/utils/debug_inl.h"

namespace tarvo::dmap {

std::vector<RotationRows> BoneRotations(const std::vector<TransformRT>& links, const DSkinningTransform& transform) {
    std::vector<RotationRows> bones(links.size());
    for (size_t b = 0; b < links.size(); ++b) {
        const Quaternion& l = links[b].rotation;
        // A link beyond the end of the transforms list gets the identity, so its result is just
        // its current rotation.
        const Quaternion r =
            b < transform.transforms.size() ? transform.transforms[b].preTransform.rotation : Quaternion::Identity();
        const float x = l.w * r.x + l.x * r.w + l.y * r.z - l.z * r.y;
        const float y = l.w * r.y - l.x * r.z + l.y * r.w + l.z * r.x;
        const float z = l.w * r.z + l.x * r.y - l.y * r.x + l.z * r.w;
        const float w = l.w * r.w - l.x * r.x - l.y * r.y - l.z * r.z;
        // The quaternion is expanded to a matrix with the formula for unit length, so the inputs
        // have to be close to unit. A quarter turn about z, with z = w = 0.7071, gives the rows
        // (0, -1, 0) and (1, 0, 0), which take x to y.
        bones[b][0] = Simd<float, 4>{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w), 0.0f};
        bones[b][1] = Simd<float, 4>{2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w), 0.0f};
        bones[b][2] = Simd<float, 4>{2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y), 0.0f};
    }
    return bones;
}

void WriteSkinJacobianRows(const SkinJacobianView& jacobian, Span<int const> dofColumns, int32_t dofOffset,
                           Span<int const> indsX, ContactJac& out) {
    const int32_t n = int32_t(indsX.size());
    const int32_t c = int32_t(dofColumns.size());
    out.Resize(true, false, c, c, n);
    const int64_t cols = jacobian.Cols();
    const float* s = jacobian.Data();
    for (int32_t i = 0; i < n; ++i) {
        const int64_t v = indsX[size_t(i)];
        float* block = out.RowValues(i);
        for (int32_t j = 0; j < c; ++j) {
            const int64_t k = dofColumns[size_t(j)];
            for (int r = 0; r < 3; ++r) {
                // The source is row-major over all dofs, while the block keeps the three
                // components of one column together. With 5 columns, node 2, component 1 and
                // column 3 are read from s[(6 + 1) * 5 + 3] = s[38].
                block[3 * j + r] = s[(3 * v + r) * cols + k];
            }
        }
    }
    int* row = out.RowIndices(0);
    for (int32_t j = 0; j < c; ++j) {
        row[j] = dofColumns[size_t(j)] + dofOffset;
    }
}

// Builds a compact input list plus one slot per requested node. Sources 7, none, 7 give inputs {7,
// 7} and slots {0, -1, 1}. Both vectors are appended to, so remap has to arrive empty for the slot
// count to match indsY in ComputeJacobian.
void DMapBlending::GetInputDofs(Span<int const> indsY, InputDofs& remap) const {
    std::vector<int>& inputs = remap._indsStorage;
    std::vector<int>& positions = remap._nodeSlots;
    inputs.reserve(indsY.size());
    positions.reserve(indsY.size());
    for (const int y : indsY) {
        const int32_t s = _blending->sourceOfTarget[size_t(y)];
        if (s < 0) {
            positions.push_back(-1);
            continue;
        }
        positions.push_back(int(inputs.size()));
        inputs.push_back(s);
    }
    // The view points into the vector remap itself holds, so it is taken after the last push.
    remap.indsX = Span<int const>(inputs.data(), inputs.size());
}

void DMapBlending::ComputeJacobian(const InputDofs& remap, Span<int const> indsY, const ContactJac& jacX,
                                   ContactJac& jacY) const {
    TARVO_ASSERT_MSG(indsY.size() == remap._nodeSlots.size(), "Sizes of indices don't match");
    if (indsY.size() != remap._nodeSlots.size()) {
        return;
    }
    const int32_t rows = int32_t(indsY.size());
    const int32_t m = jacX.valueColsPerRow;
    jacY.Resize(jacX.sharedIndices, false, m, jacX.indicesPerRow, rows);
    for (int32_t j = 0; j < rows; ++j) {
        const int p = remap._nodeSlots[size_t(j)];
        float* out = jacY.RowValues(j);
        if (p < 0) {
            // The block must be written even without a source, because the row still takes part in
            // the output with its full width.
            std::fill(out, out + 3 * m, 0.0f);
            continue;
        }
        const float w = _blending->sourceWeights[size_t(remap.indsX[size_t(p)])];
        const float* in = jacX.RowValues(p);
        for (int32_t k = 0; k < 3 * m; ++k) {
            out[k] = w * in[k];
        }
    }
    const int32_t width = jacX.indicesPerRow;
    if (jacY.sharedIndices) {
        std::copy(jacX.RowIndices(0), jacX.RowIndices(0) + width, jacY.RowIndices(0));
        return;
    }
    for (int32_t j = 0; j < rows; ++j) {
        const int p = remap._nodeSlots[size_t(j)];
        // A row without a source borrows the index list of row 0. Its values are zero, so those
        // columns contribute nothing.
        const int* in = jacX.RowIndices(p < 0 ? 0 : p);
        std::copy(in, in + width, jacY.RowIndices(j));
    }
}

// Fills just the entry at _slice and leaves the other slices alone; with no nodes requested that
// entry is left untouched too.
void DMapSkinning<true>::ComputeJacobianBlocks(Span<int const> indsX, Span<ContactJac> outJacsY) {
    TARVO_ASSERT_MSG(outJacsY.size() > size_t(_slice), "Insufficient Jacobian slices");
    if (outJacsY.size() <= size_t(_slice) || indsX.empty()) {
        return;
    }
    WriteSkinJacobianRows(_jacobian, _dofs, _dofOffset, indsX, outJacsY[size_t(_slice)]);
}

void DMapSkinning<true>::ComputeJacobian(const InputDofs& remap, Span<int const> indsY, const ContactJac& jacX,
                                         ContactJac& jacY) const {
    TARVO_ASSERT_MSG(remap.indsX.size() == indsY.size(), "Sizes of indices don't match");
    if (remap.indsX.size() != indsY.size()) {
        return;
    }
    const int32_t rows = int32_t(indsY.size());
    const int32_t m = jacX.valueColsPerRow;
    jacY.Resize(jacX.sharedIndices, false, m, jacX.indicesPerRow, rows);
    const int32_t perNode = _skinning->weightsPerNode;
    for (int32_t i = 0; i < rows; ++i) {
        const int64_t node = indsY[size_t(i)];
        // A = sum of weight x the bone's rotation (its left 3 x 3), row by row.
        float a[9] = {};
        for (int32_t k = 0; k < perNode; ++k) {
            const size_t slot = size_t(node * perNode + k);
            const float w = _skinning->weights[slot];
            const RotationRows& bone = _bones[size_t(_skinning->indices[slot])];
            for (int r = 0; r < 3; ++r) {
                for (int c = 0; c < 3; ++c) {
                    a[3 * r + c] = std::fma(w, bone[r][c], a[3 * r + c]);
                }
            }
        }
        // With shared values, row 0 holds the one block that serves every node. The output still
        // needs a block per row, since A differs from node to node.
        const float* in = jacX.RowValues(jacX.sharedValues ? 0 : i);
        float* out = jacY.RowValues(i);
        for (int32_t k = 0; k < m; ++k) {
            const float* v = in + 3 * k;
            for (int r = 0; r < 3; ++r) {
                // Applies A to each column's 3-vector. Half identity and half a quarter turn about
                // z turn (2, 0, 0) into (1, 1, 0), shorter than the input because a blend of
                // rotations need not be a rotation.
                out[3 * k + r] = std::fma(a[3 * r + 2], v[2], std::fma(a[3 * r + 1], v[1], a[3 * r] * v[0]));
            }
        }
    }
    const int32_t width = jacX.indicesPerRow;
    if (jacY.sharedIndices) {
        std::copy(jacX.RowIndices(0), jacX.RowIndices(0) + width, jacY.RowIndices(0));
        return;
    }
    for (int32_t i = 0; i < rows; ++i) {
        std::copy(jacX.RowIndices(i), jacX.RowIndices(i) + width, jacY.RowIndices(i));
    }
}

} // namespace tarvo::dmap
