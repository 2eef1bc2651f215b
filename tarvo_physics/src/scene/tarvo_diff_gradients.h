#pragma once

#include <cstdint>

// The kernels of the actors' backward operations.
namespace tarvo::details {

// y[i] += sum over k < 6 of A[i + k ld] x[k] for i < n, each row's sum formed with fused
// multiply-adds in column order.
void MatVecAdd6(float* y, int64_t n, const float* A, int64_t ld, const float* x);

} // namespace tarvo::details
