#include "tarvo_core/linear_algebra/sparse_matrix.h"

namespace tarvo {

namespace {

template <int B> details::BlockSparsity MakeBlockSparsity(const SparseMatrixView<real const>& matrix) {
    details::BlockSparsity result;
    result.blockCols = matrix.cols / B;
    const int64_t numPtr = static_cast<int64_t>(matrix._ptr.size());
    const int blockRows = numPtr == 0 ? 0 : static_cast<int>((numPtr - 1) / B);
    DynamicArray<int>& offsets = result.pattern.offsets;
    DynamicArray<int>& targets = result.pattern.targets;
    offsets.Resize(static_cast<size_t>(blockRows) + 1);
    if (matrix.cols == 0 || numPtr <= 1) {
        return result;
    }
    // Every block stores B x B scalar entries, so the block row pointers are the scalar ones of
    // each block row's first row divided by B x B.
    for (int k = 0; k <= blockRows; ++k) {
        offsets[k] = matrix._ptr[static_cast<size_t>(B) * k] / (B * B);
    }
    targets.Reserve(static_cast<size_t>(std::max(offsets[blockRows], 0)));
    for (int k = 0; k < blockRows; ++k) {
        const int begin = matrix._ptr[static_cast<size_t>(B) * k];
        const int end = matrix._ptr[static_cast<size_t>(B) * k + 1];
        for (int position = begin; position < end; position += B) {
            targets.push_back(matrix._idx[position] / B);
        }
    }
    return result;
}

} // namespace

details::BlockSparsity MakeBlockSparsity3(const SparseMatrixView<real const>& matrix) {
    return MakeBlockSparsity<3>(matrix);
}

details::BlockSparsity MakeBlockSparsity4(const SparseMatrixView<real const>& matrix) {
    return MakeBlockSparsity<4>(matrix);
}

} // namespace tarvo
