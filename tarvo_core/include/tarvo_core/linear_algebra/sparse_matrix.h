#pragma once

#include <cstdint>
#include <utility>

#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/isize.h"

namespace tarvo {

// Compressed sparse rows: the entries of row i are positions _ptr[i] .. _ptr[i + 1] - 1 of
// _idx (column) and _v (value). Rows() is _ptr.size() - 1 (0 without row pointers). The type
// promises neither sorted columns nor rows free of repeats.
template <typename T, typename I, typename J, template <typename...> class Storage> struct SparseMatrix {
    int32_t cols = 0;
    Storage<I> _ptr;
    Storage<J> _idx;
    Storage<T> _v;

    SparseMatrix() = default;
    SparseMatrix(int32_t numCols, Storage<I> ptr, Storage<J> idx, Storage<T> v)
        : cols(numCols), _ptr(std::move(ptr)), _idx(std::move(idx)), _v(std::move(v)) {
        TARVO_ASSERT_MSG(isize(_idx) == isize(_v), "Size mismatch");
        TARVO_ASSERT_MSG(_ptr.empty() || (_ptr.back() == isize(_v)), "Invalid pointer offset.");
    }

    int32_t Rows() const { return _ptr.size() == 0 ? 0 : static_cast<int32_t>(_ptr.size()) - 1; }
    int32_t Cols() const { return cols; }

    // Zeroes every stored value; the pattern stays.
    void SetZero() {
        for (auto& value : _v) {
            value = T(0);
        }
    }
};

} // namespace tarvo
