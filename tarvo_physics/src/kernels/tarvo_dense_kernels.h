#pragma once

#include <cstdint>

namespace tarvo::details {

// Dense operands seen in place. A matrix view is column-major: element (i, k) at
// data[i + k * leadingDimension].
template <typename T> struct DenseVecView {
    T* data = nullptr;
};
template <typename T> struct DenseMatView {
    T* data = nullptr;
    int32_t leadingDimension = 0;
};

// y[i] = alpha * sum_{k < cols} A(i, k) x[k] for i < rows; y is overwritten (zeros when cols is 0).
// Allocates nothing.
template <typename T>
void ScaledMatVecKernel(DenseVecView<T> y, DenseMatView<const T> A, DenseVecView<const T> x, int32_t rows,
                        int32_t cols, T alpha);

// y[i] += A(i, 0) x[0] + A(i, 1) x[1] + A(i, 2) x[2] for i < rows; rows past `rows` are not touched.
// Allocates nothing.
template <typename T>
void MatVecAddKernel(DenseVecView<T> y, DenseMatView<const T> A, DenseVecView<const T> x, int32_t rows);

// Single precision is the one provided.
template <>
void ScaledMatVecKernel<float>(DenseVecView<float> y, DenseMatView<const float> A, DenseVecView<const float> x,
                               int32_t rows, int32_t cols, float alpha);
template <>
void MatVecAddKernel<float>(DenseVecView<float> y, DenseMatView<const float> A, DenseVecView<const float> x,
                            int32_t rows);

} // namespace tarvo::details
