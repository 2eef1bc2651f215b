// The large-size path of the dense products: OpenBLAS through its CBLAS interface. The engine
// runs many products at once on its own workers, so OpenBLAS is held to one thread.
//
// OpenBLAS starts a thread per core when it is loaded, and those threads poll for work for about a
// tenth of a second before they sleep (well over a CPU-second on 16 cores), again after every call
// that used them. So the library is made single-threaded, and its threads stopped, as soon as this
// library is loaded, before any scheduler exists.

#include <cblas.h>

#include <mutex>

#include "linear_algebra/gemm_kernels.h"

// Part of OpenBLAS's exported interface (its fork handler), not declared in its headers: stops and
// joins the library's threads. Calls made with one thread never start them again.
extern "C" int blas_thread_shutdown_(void);

namespace tarvo::details {
namespace {

void MakeBlasSingleThreaded() {
    openblas_set_num_threads(1);
    blas_thread_shutdown_();
}

void EnsureSingleThreadedBlas() {
    static std::once_flag once;
    std::call_once(once, MakeBlasSingleThreaded);
}

// Runs when the library is loaded (OpenBLAS, a dependency, is initialised before).
[[maybe_unused]] const bool s_blasSingleThreadedAtLoad = (EnsureSingleThreadedBlas(), true);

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
