#pragma once

// Restarted GMRES with right preconditioning, for square systems that need not be symmetric.
//
// Each cycle builds an orthonormal Krylov basis V of A M^-1 by classical Gram-Schmidt with one
// unconditional second pass, reduces the Hessenberg matrix to triangular form with Givens
// rotations as it grows, and reads the residual estimate off the rotated right-hand side g. At the
// end of a cycle (or of the solve) x += M^-1 V y with y from the triangle. The estimate, not the
// true residual, decides convergence; only a restart recomputes b - A x.
//
// x never receives a NaN from the method itself: a restart whose true residual is already 0 (or
// meets the criterion) ends the solve before it would be normalised, and a zero diagonal left in
// the triangle by a degenerate rotation ends the solve not converged with the x of the cycle's
// start, before the back substitution would divide by it.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "tarvo_core/linear_algebra/gemm.h"
#include "tarvo_core/linear_algebra/krylov/pcg.h"
#include "tarvo_core/linear_algebra/krylov/preconditioner.h"
#include "tarvo_core/linear_algebra/krylov/stopping_criterion.h"
#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/linear_algebra/matrix_operations.h"
#include "tarvo_core/solvers/linear_solver_params.h"
#include "tarvo_core/utils/log.h"

namespace tarvo::krylov {

using DenseFloatMatrix = Matrix<float, -1, -1>;

// V^T w for the first `cols` columns of a column-major V of n rows (leading dimension ld).
inline FloatVector TransposeProduct(const float* V, int32_t ld, int32_t n, int32_t cols, const float* w) {
    FloatVector result(cols);
    if (cols == 1) {
        result[0] = UsualDot()(V, w, n);
    } else if (cols > 1) {
        details::DenseMatVec8(result.Data(), details::RowMajorAccessor<const float>{V, ld}, w, cols, n);
    }
    return result;
}

// dst[0..rows) += src[0..rows) for each of `cols` columns, each side with its own leading dimension.
inline void AddInPlace(float* dst, int32_t dstLd, const float* src, int32_t srcLd, int32_t rows, int32_t cols) {
    for (int32_t c = 0; c < cols; ++c) {
        details::AxpyKernel(dst + int64_t(c) * dstLd, src + int64_t(c) * srcLd, 1.0f, rows);
    }
}

// The rotation (c, s) that zeroes b against a; (1, 0) when both are 0.
inline std::pair<float, float> GivensRotation(VerbosityLevel verbosity, float a, float b) {
    float d = std::fma(a, a, b * b);
    if (d != 0.0f) {
        d = std::sqrt(d);
        return {a / d, b / d};
    }
    if (LogsErrors(verbosity)) {
        TARVO_LOG_ERROR("Zero vector for Givens rotation matrix.");
    }
    return {1.0f, 0.0f};
}

namespace gmres_detail {

inline float SumOfSquares(const float* v, int32_t n) {
    return UsualDot()(v, v, n);
}

inline void Scale(float* v, float s, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        v[i] *= s;
    }
}

// Orthogonalises w against the j columns of V (n rows, leading dimension n) and writes the sum of
// both passes' coefficients into hcol.
inline void ExtendBasis(const float* V, int32_t n, int32_t j, float* w, float* hcol) {
    {
        const FloatVector h1 = TransposeProduct(V, n, n, j, w);
        std::memcpy(hcol, h1.Data(), sizeof(float) * size_t(j));
    }
    details::MatMatSubtractKernel<float>(w, details::ColMajorAccessor<const float>{V, n}, hcol, n, j);
    const FloatVector h2 = TransposeProduct(V, n, n, j, w);
    details::MatMatSubtractKernel<float>(w, details::ColMajorAccessor<const float>{V, n}, h2.Data(), n, j);
    AddInPlace(hcol, j, h2.Data(), j, j, 1);
}

// Solves the leading k x k triangle of H (leading dimension ldH) against g in place, then
// x += M^-1 V[:, 0..k) g[0..k). z and t are work vectors of n values.
template <typename Applier>
void UpdateSolution(int32_t k, const float* H, int32_t ldH, float* g, const Applier& prec, const float* V, int32_t n,
                    FloatVector& z, FloatVector& t, float* x) {
    for (int32_t i = k - 1; i >= 0; --i) {
        float s = g[i];
        for (int32_t l = i + 1; l < k; ++l) {
            s -= H[i + int64_t(l) * ldH] * g[l];
        }
        g[i] = s / H[i + int64_t(i) * ldH];
    }
    z.Resize(n);
    if (k > 0) {
        details::DenseMatVec(z.Data(), details::ColMajorAccessor<const float>{V, n}, g, n, k);
    } else {
        z.SetZero();
    }
    pcg_detail::Apply(prec, z, t);
    details::AxpyKernel(x, t.Data(), 1.0f, n);
}

} // namespace gmres_detail

// Solves A x = b from the initial guess in x. The criterion's reference is b.b and it monitors the
// squared residual estimate; cycles hold min(n, R) steps, R = restartSize when 0 < restartSize <
// maxIter and maxIter otherwise. The applier is called as prec(r, z) with z = M^-1 r.
template <typename Criterion, typename Op, typename Applier>
LinearSolverStatus GMRES(const Op& A, const ConstVectorView<float>& b, const VectorView<float>& x, const Applier& prec,
                         int32_t maxIter, Criterion& criterion, int32_t restartSize, VerbosityLevel verbosity) {
    using gmres_detail::Scale;
    using gmres_detail::SumOfSquares;
    const int32_t n = x.Rows();
    const int32_t rows = A.Rows();
    auto finish = [&](int32_t iterations, bool converged) { return criterion.Finish(iterations, converged); };

    const int32_t cycle = std::min(n, restartSize > 0 && restartSize < maxIter ? restartSize : maxIter);
    FloatVector r(b.Rows());
    if (b.Rows() > 0) {
        std::memcpy(r.Data(), b.Data(), sizeof(float) * size_t(b.Rows()));
    }
    const float bb = SumOfSquares(r.Data(), r.Rows());
    if (bb == 0.0f) {
        for (int32_t i = 0; i < n; ++i) {
            x.Data()[i] = 0.0f;
        }
        return LinearSolverStatus{0, 0.0, 0.0, true};
    }
    criterion.Initialize(bb);

    FloatVector t(std::max(rows, n));
    auto trueResidual = [&]() {
        std::memcpy(r.Data(), b.Data(), sizeof(float) * size_t(b.Rows()));
        details::OperatorProduct(A, x.Data(), t.Data());
        details::AxpyKernel(r.Data(), t.Data(), -1.0f, rows);
        return std::sqrt(SumOfSquares(r.Data(), rows));
    };
    float rho = trueResidual();
    CheckResult check = criterion.Classify(rho * rho);
    if (check != CheckResult::Continue) {
        return finish(0, check == CheckResult::Converged);
    }
    if (maxIter < 1) {
        return finish(maxIter + 1, false);
    }

    const int32_t m = cycle;
    const int32_t ldH = m + 1;
    FloatVector g(m + 1);
    DenseFloatMatrix V(n, m + 1);
    DenseFloatMatrix H(m + 1, m);
    std::vector<float> cs;
    std::vector<float> sn;
    cs.reserve(size_t(m) + 1);
    sn.reserve(size_t(m) + 1);
    FloatVector z(n);
    float* Vd = V.Data();
    float* Hd = H.Data();
    auto column = [&](int32_t j) { return Vd + int64_t(j) * n; };

    g[0] = rho;
    std::memcpy(column(0), r.Data(), sizeof(float) * size_t(n));
    Scale(column(0), 1.0f / g[0], n);
    RecyclingBin<float>* bin = criterion._container.has_value() ? &*criterion._container : nullptr;

    auto update = [&](int32_t k) { gmres_detail::UpdateSolution(k, Hd, ldH, g.Data(), prec, Vd, n, z, t, x.Data()); };

    for (int32_t i = 1, j = 1;; ++i, ++j) {
        float* vj = column(j);
        float* hcol = Hd + int64_t(j - 1) * ldH;
        prec(ConstVectorView<float>(column(j - 1), n), VectorView<float>(z.Data(), n));
        details::OperatorProduct(A, z.Data(), vj);
        gmres_detail::ExtendBasis(Vd, n, j, vj, hcol);
        const float sigma = SumOfSquares(vj, n);
        const float h = std::sqrt(sigma);
        hcol[j] = h;
        for (int32_t k = 0; k + 1 < j; ++k) {
            const float a = hcol[k];
            const float bk = hcol[k + 1];
            hcol[k] = cs[size_t(k)] * a + sn[size_t(k)] * bk;
            hcol[k + 1] = cs[size_t(k)] * bk - sn[size_t(k)] * a;
        }
        const auto [c, s] = GivensRotation(verbosity, hcol[j - 1], hcol[j]);
        cs.push_back(c);
        sn.push_back(s);
        {
            const float a = hcol[j - 1];
            const float bj = hcol[j];
            hcol[j] = c * bj - s * a;
            hcol[j - 1] = c * a + s * bj;
        }
        g[j] = c * 0.0f - s * g[j - 1];
        g[j - 1] = c * g[j - 1] + s * 0.0f;
        // Only a (0, 0) pair leaves a zero on the triangle's diagonal, so the new direction
        // vanished too; the estimate would read 0, but the back substitution would divide by that
        // zero. The cycle's correction is dropped and x stays as the cycle found it.
        if (hcol[j - 1] == 0.0f) {
            if (LogsErrors(verbosity)) {
                TARVO_LOG_ERROR("Redundant Krylov direction without convergence at iteration %d.", int(i));
            }
            return finish(i, false);
        }

        const float e = std::abs(g[j]);
        if (bin != nullptr) {
            bin->Store(z.Data(), n, vj, n);
        }
        check = criterion.Classify(e * e);
        if (check != CheckResult::Continue) {
            update(j);
            return finish(i, check == CheckResult::Converged);
        }
        if (sigma == 0.0f) {
            if (LogsErrors(verbosity)) {
                TARVO_LOG_ERROR("Redundant Krylov direction without convergence at iteration %d.", int(i));
            }
            update(j);
            return finish(i, false);
        }
        Scale(vj, 1.0f / h, n);

        if (j == m && i < maxIter) {
            update(m);
            rho = trueResidual();
            // The restart's residual may already be small enough (or exactly 0): normalising it
            // would divide by 0, so the solve ends here.
            if (!(rho > 0.0f) || !std::isfinite(rho) || rho * rho <= criterion.convergenceThresholdSq) {
                check = criterion.Classify(rho * rho);
                return finish(i, check == CheckResult::Converged);
            }
            g[0] = rho;
            std::memcpy(column(0), r.Data(), sizeof(float) * size_t(n));
            Scale(column(0), 1.0f / g[0], n);
            cs.clear();
            sn.clear();
            j = 0;
            continue;
        }
        if (i == maxIter) {
            update(j);
            return finish(maxIter + 1, false);
        }
    }
}

} // namespace tarvo::krylov
