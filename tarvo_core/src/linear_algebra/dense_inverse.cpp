// Determinants and inverses of square dense matrices: closed forms up to order 4, factorizations
// beyond.

#include <cmath>
#include <cstring>

#include "tarvo_core/linear_algebra/ldlt.h"
#include "tarvo_core/linear_algebra/lu.h"
#include "tarvo_core/linear_algebra/matrix_operations.h"
#include "tarvo_core/utils/log.h"

namespace tarvo::details {
namespace {

// fma(a, b, -(c d)): a 2 x 2 minor with one rounding less than two plain products.
template <typename T> T Minor(T a, T b, T c, T d) {
    return std::fma(a, b, -(c * d));
}

void LogSingular(double value) {
    TARVO_LOG_ERROR("Matrix is numerically singular (%e)", value);
}

// Element (i, j) of the matrix whose columns are the stored lines.
template <typename T, int N> struct Lines {
    const T* d;
    T operator()(int i, int j) const { return d[i + N * j]; }
};

// The twelve 2 x 2 minors of a 4 x 4 matrix: for every pair of columns (p, q), the minor of rows
// 0 and 1 (lo) and of rows 2 and 3 (hi).
template <typename T> struct Minors4 {
    T lo[4][4];
    T hi[4][4];
    explicit Minors4(const Lines<T, 4>& a) {
        for (int p = 0; p < 4; ++p) {
            for (int q = p + 1; q < 4; ++q) {
                lo[p][q] = Minor(a(0, p), a(1, q), a(1, p), a(0, q));
                hi[p][q] = Minor(a(2, p), a(3, q), a(3, p), a(2, q));
            }
        }
    }
    // Laplace expansion along rows 0 and 1 by complementary minors.
    T Determinant() const {
        T acc = lo[0][1] * hi[2][3];
        acc = std::fma(-lo[0][2], hi[1][3], acc);
        acc = std::fma(lo[0][3], hi[1][2], acc);
        acc = std::fma(lo[1][2], hi[0][3], acc);
        acc = std::fma(-lo[1][3], hi[0][2], acc);
        acc = std::fma(lo[2][3], hi[0][1], acc);
        return acc;
    }
};

template <typename T> T Determinant3(const Lines<T, 3>& a) {
    const T c0 = Minor(a(1, 1), a(2, 2), a(1, 2), a(2, 1));
    const T c1 = Minor(a(0, 2), a(2, 1), a(0, 1), a(2, 2));
    const T c2 = Minor(a(0, 1), a(1, 2), a(0, 2), a(1, 1));
    return a(0, 0) * c0 + a(1, 0) * c1 + a(2, 0) * c2;
}

// 1/det, or false after the singular message when the inverse cannot be formed.
template <typename T> bool Reciprocal(T det, T& r) {
    r = T(1) / det;
    if (!std::isfinite(det) || !std::isfinite(r)) {
        LogSingular(double(det));
        return false;
    }
    return true;
}

template <typename T> bool Inverse2x2(const T* d, T* out) {
    const T det = d[0] * d[3] - d[2] * d[1];
    T r;
    if (!Reciprocal(det, r)) {
        std::memset(out, 0, 4 * sizeof(T));
        return false;
    }
    out[0] = d[3] * r;
    out[1] = -d[1] * r;
    out[2] = -d[2] * r;
    out[3] = d[0] * r;
    return true;
}

template <typename T> bool Inverse3x3(const T* d, T* out) {
    const Lines<T, 3> a{d};
    // out(i, j) is the cofactor of a(j, i).
    auto adj = [out](int i, int j) -> T& { return out[i + 3 * j]; };
    adj(0, 0) = Minor(a(1, 1), a(2, 2), a(1, 2), a(2, 1));
    adj(1, 0) = Minor(a(1, 2), a(2, 0), a(1, 0), a(2, 2));
    adj(2, 0) = Minor(a(1, 0), a(2, 1), a(1, 1), a(2, 0));
    adj(0, 1) = Minor(a(0, 2), a(2, 1), a(0, 1), a(2, 2));
    adj(1, 1) = Minor(a(0, 0), a(2, 2), a(0, 2), a(2, 0));
    adj(2, 1) = Minor(a(0, 1), a(2, 0), a(0, 0), a(2, 1));
    adj(0, 2) = Minor(a(0, 1), a(1, 2), a(0, 2), a(1, 1));
    adj(1, 2) = Minor(a(0, 2), a(1, 0), a(0, 0), a(1, 2));
    adj(2, 2) = Minor(a(0, 0), a(1, 1), a(0, 1), a(1, 0));
    // Expanded along the first column: a10's term is rounded on its own and the other two are
    // fused onto it, a00's first, so that a given block always inverts to the same bits.
    const T det = std::fma(adj(0, 2), a(2, 0), std::fma(adj(0, 0), a(0, 0), adj(0, 1) * a(1, 0)));
    T r;
    if (!Reciprocal(det, r)) {
        std::memset(out, 0, 9 * sizeof(T));
        return false;
    }
    for (int i = 0; i < 9; ++i) {
        out[i] *= r;
    }
    return true;
}

template <typename T> bool Inverse4x4(const T* d, T* out) {
    const Lines<T, 4> a{d};
    const Minors4<T> m(a);
    const T det = m.Determinant();
    T r;
    if (!Reciprocal(det, r)) {
        std::memset(out, 0, 16 * sizeof(T));
        return false;
    }
    // The cofactor of a(row, p) is (-1)^(row + p) times the 3 x 3 minor over the other rows and
    // the other columns q < s < t, expanded along its row next to the pair of rows whose 2 x 2
    // minors serve: rows 2 and 3 (hi) for row 0 and 1, rows 0 and 1 (lo) for rows 2 and 3.
    for (int p = 0; p < 4; ++p) {
        int other[3];
        for (int k = 0, o = 0; k < 4; ++k) {
            if (k != p) {
                other[o++] = k;
            }
        }
        const int q = other[0];
        const int s = other[1];
        const int t = other[2];
        for (int row = 0; row < 4; ++row) {
            const auto& pair = row < 2 ? m.hi : m.lo;
            const int e = row == 0 ? 1 : row == 1 ? 0 : row == 2 ? 3 : 2;
            T minor = a(e, q) * pair[s][t];
            minor = std::fma(-a(e, s), pair[q][t], minor);
            minor = std::fma(a(e, t), pair[q][s], minor);
            // Rows 2 and 3 expand along the third row of their 3 x 3 minor, which keeps the
            // signs; rows 0 and 1 along its first. The overall sign is (-1)^(row + p).
            const T sign = ((row + p) & 1) != 0 ? T(-1) : T(1);
            out[p + 4 * row] = (sign * minor) * r;
        }
    }
    return true;
}

} // namespace

template <typename T> T DeterminantOfLines(const T* data, int32_t n) {
    switch (n) {
    case 1:
        return data[0];
    case 2:
        return data[0] * data[3] - data[2] * data[1];
    case 3:
        return Determinant3(Lines<T, 3>{data});
    case 4:
        return Minors4<T>(Lines<T, 4>{data}).Determinant();
    default:
        break;
    }
    // The stored lines as the columns of a column-major matrix: its transpose when the input is
    // row-major, with the same determinant.
    // Factored in place without LU::Compute: a zero pivot only means the determinant is 0, which
    // is the answer here, so nothing is logged for it (the overflow warning stays).
    LU<T> lu;
    lu.n = n;
    lu.factor = Matrix<T, -1, -1>(n, n);
    if (n > 0) {
        std::memcpy(lu.factor.Data(), data, sizeof(T) * size_t(n) * size_t(n));
    }
    lu.status = details::LuFactorize<T, LU<T>::kPanelWidth>(lu.factor.Data(), n);
    return lu.ScalarDeterminant();
}
template TARVO_CORE_API float DeterminantOfLines<float>(const float*, int32_t);
template TARVO_CORE_API double DeterminantOfLines<double>(const double*, int32_t);

template <typename T> bool InverseClosedForm(const T* a, int32_t n, T* out) {
    switch (n) {
    case 1: {
        T r;
        if (!Reciprocal(a[0], r)) {
            out[0] = T(0);
            return false;
        }
        out[0] = r;
        return true;
    }
    case 2:
        return Inverse2x2(a, out);
    case 3:
        return Inverse3x3(a, out);
    case 4:
        return Inverse4x4(a, out);
    default:
        return false;
    }
}
template TARVO_CORE_API bool InverseClosedForm<float>(const float*, int32_t, float*);
template TARVO_CORE_API bool InverseClosedForm<double>(const double*, int32_t, double*);

uint32_t InverseByLu(const float* a, int32_t n, float* out) {
    const Matrix<const float, -1, -1, krylov::Direction::RowMajor, krylov::Ownership::View> input(a, n, n);
    const Matrix<float, -1, -1, krylov::Direction::RowMajor, krylov::Ownership::View> result(out, n, n);
    if (n >= 100) {
        const LU<float, -1, -1, PermuteAlg::None, 24> lu(input);
        lu.Inverse(result);
        return lu.status;
    }
    const LU<float, -1, -1, PermuteAlg::None, 8> lu(input);
    lu.Inverse(result);
    return lu.status;
}

namespace {

// The order up to which a symmetric inverse is formed on the stack: the 6 x 6 blocks of rigid
// bodies are inverted for every preconditioner of every Newton iteration, and the blocked sweeps'
// set-up and scratch cost several times their arithmetic at such sizes.
constexpr int32_t kSmallSymmetricOrder = 8;

// A^-1 = L^-T D^-1 L^-1 from the factors of a successful small factorization (column-major,
// leading dimension N, reciprocal pivots on the diagonal), into the column-major N x N out. The
// order is a constant so that the loops unroll.
template <typename T, int N> void SmallLdltInverse(const T* f, T* out) {
    // m = L^-1, unit lower triangular, column-major.
    T m[N * N] = {};
    for (int j = 0; j < N; ++j) {
        m[j + j * N] = T(1);
        for (int i = j + 1; i < N; ++i) {
            T sum = T(0);
            for (int k = j; k < i; ++k) {
                sum += f[i + k * N] * m[k + j * N];
            }
            m[i + j * N] = -sum;
        }
    }
    // X(i, j) = sum over k >= max(i, j) of m(k, i) d_k^-1 m(k, j): the lower triangle, mirrored.
    T scaled[N * N];
    for (int j = 0; j < N; ++j) {
        for (int k = j; k < N; ++k) {
            scaled[k + j * N] = f[k + k * N] * m[k + j * N];
        }
    }
    for (int j = 0; j < N; ++j) {
        for (int i = j; i < N; ++i) {
            T sum = T(0);
            for (int k = i; k < N; ++k) {
                sum += m[k + i * N] * scaled[k + j * N];
            }
            out[i + j * N] = sum;
            out[j + i * N] = sum;
        }
    }
}

template <typename T> void SmallLdltInverse(const T* f, int32_t n, T* out) {
    switch (n) {
    case 5:
        SmallLdltInverse<T, 5>(f, out);
        break;
    case 6:
        SmallLdltInverse<T, 6>(f, out);
        break;
    case 7:
        SmallLdltInverse<T, 7>(f, out);
        break;
    default:
        SmallLdltInverse<T, kSmallSymmetricOrder>(f, out);
        break;
    }
}

} // namespace

template <typename T> uint32_t InverseByLdlt(const T* a, int32_t n, T* out) {
    if (n >= 5 && n <= kSmallSymmetricOrder) {
        // The same factorization as the small LDLT's, with its pivot test and message.
        T f[kSmallSymmetricOrder * kSmallSymmetricOrder];
        std::memcpy(f, a, sizeof(T) * size_t(n) * size_t(n));
        const uint32_t status = LdltFactorize<T, 4>(f, n, n, true);
        if (status != 0) {
            LogLdltInverseRefused();
            return status;
        }
        SmallLdltInverse(f, n, out);
        return 0;
    }
    const Matrix<const T, -1, -1, krylov::Direction::ColMajor, krylov::Ownership::View> input(a, n, n);
    // The column-major result seen as the row-major storage of its transpose: the same numbers
    // for a symmetric inverse.
    const Matrix<T, -1, -1, krylov::Direction::RowMajor, krylov::Ownership::View> result(out, n, n);
    if (n > 99) {
        const LDLT<T, 24> ldlt(input);
        ldlt.Inverse(result);
        return ldlt.status;
    }
    const LDLT<T, 4> ldlt(input);
    ldlt.Inverse(result);
    return ldlt.status;
}
template TARVO_CORE_API uint32_t InverseByLdlt<float>(const float*, int32_t, float*);
template TARVO_CORE_API uint32_t InverseByLdlt<double>(const double*, int32_t, double*);

} // namespace tarvo::details
