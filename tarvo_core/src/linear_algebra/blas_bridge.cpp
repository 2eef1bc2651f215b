// The large-size path of the dense products: OpenBLAS through its CBLAS interface. The engine
// runs many products at once on its own workers, so OpenBLAS is held to one thread; that is set
// once, before the first call.

#include <cblas.h>

#include <mutex>

#include "linear_algebra/gemm_kernels.h"

namespace tarvo::details {
namespace {

void EnsureSingleThreadedBlas() {
    static std::once_flag once;
    std::call_once(once, [] { openblas_set_num_threads(1); });
}

} // namespace

void BlasGemm(int32_t order, int32_t transA, int32_t transB, int32_t M, int32_t N, int32_t K, float alpha,
              const float* A, int32_t lda, const float* B, int32_t ldb, float beta, float* C, int32_t ldc) {
    EnsureSingleThreadedBlas();
    cblas_sgemm(static_cast<CBLAS_ORDER>(order), static_cast<CBLAS_TRANSPOSE>(transA),
                static_cast<CBLAS_TRANSPOSE>(transB), M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
}

void BlasGemm(int32_t order, int32_t transA, int32_t transB, int32_t M, int32_t N, int32_t K, double alpha,
              const double* A, int32_t lda, const double* B, int32_t ldb, double beta, double* C, int32_t ldc) {
    EnsureSingleThreadedBlas();
    cblas_dgemm(static_cast<CBLAS_ORDER>(order), static_cast<CBLAS_TRANSPOSE>(transA),
                static_cast<CBLAS_TRANSPOSE>(transB), M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
}

} // namespace tarvo::details
