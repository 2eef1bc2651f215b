#include "tarvo_core/linear_algebra/qr.h"

#include <cmath>
#include <cstring>

#include "tarvo_core/utils/debug_inl.h"

namespace tarvo {
namespace {

// Smallest normal float: keeps the normalisation of a zero column finite.
constexpr float kTiny = 1.17549435e-38f;

// Four-lane sum of x(i) y(i): three vectors per 12 elements, then single vectors, then the last
// 1 to 3 elements, the lanes reduced at the end as (l0 + l1) + (l2 + l3).
float LaneDot(const float* x, const float* y, int32_t n) {
    float acc[3][4] = {};
    int32_t i = 0;
    for (; i + 12 <= n; i += 12) {
        for (int v = 0; v < 3; ++v) {
            for (int l = 0; l < 4; ++l) {
                acc[v][l] = std::fma(x[i + 4 * v + l], y[i + 4 * v + l], acc[v][l]);
            }
        }
    }
    for (; i + 4 <= n; i += 4) {
        for (int l = 0; l < 4; ++l) {
            acc[0][l] = std::fma(x[i + l], y[i + l], acc[0][l]);
        }
    }
    for (int l = 0; i + l < n; ++l) {
        acc[0][l] = std::fma(x[i + l], y[i + l], acc[0][l]);
    }
    float lanes[4];
    for (int l = 0; l < 4; ++l) {
        lanes[l] = (acc[0][l] + acc[1][l]) + acc[2][l];
    }
    return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

} // namespace

ThinQR::ThinQR(const RowMajorView& A) : ThinQR(StridedRows{A.Data(), A.Rows(), A.Cols(), A.Cols()}) {}

ThinQR::ThinQR(const StridedRows& A) : Q(A.Rows(), A.Cols()), R(A.Cols(), A.Cols()) {
    TARVO_ASSERT_MSG(A.Rows() >= A.Cols(), "Thin QR factorization requires a thin (or square) matrix.");
    R.SetZero();
    const int32_t m = A.Rows();
    const int32_t n = A.Cols();
    const float* data = A.data;
    const int32_t rowStride = A.rowStride;
    for (int32_t k = 0; k < n; ++k) {
        float* q = Q.Data() + int64_t(k) * m;
        if (rowStride == 1) {
            if (m > 0) {
                std::memcpy(q, data, sizeof(float) * size_t(m));
            }
        } else {
            for (int32_t i = 0; i < m; ++i) {
                q[i] = data[int64_t(i) * rowStride + k];
            }
        }
        // Modified Gram-Schmidt: each projection against the column as already reduced.
        for (int32_t l = 0; l < k; ++l) {
            const float* ql = Q.Data() + int64_t(l) * m;
            const float r = LaneDot(ql, q, m);
            R(l, k) = r;
            for (int32_t i = 0; i < m; ++i) {
                q[i] = std::fma(-r, ql[i], q[i]);
            }
        }
        const float s = std::sqrt(LaneDot(q, q, m));
        R(k, k) = s;
        const float scale = 1.0f / (s + kTiny);
        for (int32_t i = 0; i < m; ++i) {
            q[i] *= scale;
        }
    }
}

} // namespace tarvo
