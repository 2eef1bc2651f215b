/*
 * Computes eigenvalues and eigenvectors of symmetric matrices, by a closed form for 3x3 floats and
 * through Eigen for matrices of run-time size. The 3x3 path scales the input, finds the roots,
 * ranks them, builds the vectors on request and scales the values back, returning them in
 * decreasing order. The Eigen path wraps the caller's memory, runs a solver and passes its outcome
 * through one shared helper that checks and copies it. There the values come in increasing order,
 * so callers that switch between the paths must reverse them. No state is kept between calls apart
 * from constant empty matrices.
 */
#include "tarvo_core/linear_algebra/symmetric_eigen.h"

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/Eigenvalues>

#include <cmath>
#include <cstring>

#include "tarvo_core/geometry/vec3_ops.h"
#include "tarvo_core/utils/log.h"

namespace tarvo {
namespace {

constexpr float kTiny = 1.17549435e-38f;   // 2^-126, keeps every division finite
// Compared with entries of the scaled matrix, so the cutoff is relative to the input's size. Where
// it is compared with a squared length, the cutoff on the length itself is about 3.5e-4.
constexpr float kEpsilon = 1.1920929e-07f; // 2^-23, the degeneracy threshold

using vec3::Add;
using vec3::Cross;
using vec3::Dot;
using vec3::Scale;
using vec3::Vec3;

// The fourth lane is padding and stays zero.
Simd<float, 4> Column(const Vec3& v) {
    return {{v[0], v[1], v[2], 0.0f}};
}

} // namespace

// The matrix is read as A00, A11, A22 from diagonal and A01, A02, A12 from offDiagonal; the fourth
// lanes are ignored. A null eigenvectors pointer skips all vector work, otherwise it must have
// room for three columns, whose order matches the returned values.
Simd<float, 4> ComputeSymmetricEigen3x3(const Simd<float, 4>& diagonal, const Simd<float, 4>& offDiagonal,
                                        Simd<float, 4>* eigenvectors) {
    // 1. Scale to unit size.
    const float lane0 = std::abs(diagonal[0]) + std::abs(offDiagonal[0]);
    const float lane1 = std::abs(diagonal[1]) + std::abs(offDiagonal[1]);
    const float lane2 = std::abs(diagonal[2]) + std::abs(offDiagonal[2]);
    // The divisor is the mean magnitude of the six entries, so diagonal (10, 20, 30) with zero
    // off-diagonals gives s = 10 and scaled entries 1, 2, 3. Without it the products up to sixth
    // order below could overflow or vanish, and the fixed thresholds would depend on the input's
    // units. A zero matrix takes the floor kTiny and stays zero.
    const float s = std::max(((lane0 + lane1) + lane2) * 0.16666667f, kTiny);
    const float d0 = diagonal[0] / s;
    const float d1 = diagonal[1] / s;
    const float d2 = diagonal[2] / s;
    const float o01 = offDiagonal[0] / s;
    const float o02 = offDiagonal[1] / s;
    const float o12 = offDiagonal[2] / s;

    float values[3];
    // Off-diagonals at or below the threshold are treated as zero from here on, for the values and
    // the vectors alike. This also catches the zero matrix, for which the angle below has no
    // meaning.
    const bool isDiagonal = std::abs(o01) <= kEpsilon && std::abs(o02) <= kEpsilon && std::abs(o12) <= kEpsilon;
    if (isDiagonal) {
        // 2. The diagonal entries are the eigenvalues.
        values[0] = d0;
        values[1] = d1;
        values[2] = d2;
    } else {
        // 3. Invariants of the characteristic polynomial.
        const float t0 = (d0 * d0 + 3.0f * (o01 * o01)) - d0 * d1;
        const float t1 = (d1 * d1 + 3.0f * (o02 * o02)) - d0 * d2;
        const float t2 = (d2 * d2 + 3.0f * (o12 * o12)) - d1 * d2;
        // Equals half the sum of the squared differences of the diagonal entries plus three times
        // the squared off-diagonals, so only rounding can make it negative. The clamp protects the
        // square root taken of it later.
        const float x1 = std::max((t0 + t1) + t2, 0.0f);
        const float c0 = (2.0f * d0 - d1) - d2;
        const float c1 = (2.0f * d1 - d0) - d2;
        const float c2 = (2.0f * d2 - d0) - d1;
        const float S = ((o12 * o12) * c0 + (o02 * o02) * c1) + (o01 * o01) * c2;
        const float x2 = std::fma(9.0f, S, -(54.0f * (o12 * (o01 * o02)))) - c2 * (c0 * c1);

        // 4. Angle, with a separate form for large invariants that keeps its argument finite.
        float phi;
        // As x2 approaches zero the arctangent's argument grows without bound, so its limit of
        // pi/2 is used instead of dividing.
        if (std::abs(x2) <= kEpsilon) {
            phi = 1.5707964f;
        } else {
            float r;
            if (x1 > 1e10f || std::abs(x2) > 1e10f) {
                // Same quantity as in the other branch: x1 * (2 * x1 / x2)^2 - 1 equals (4 * x1^3
                // - x2^2) / x2^2, but x1 is never cubed. Squaring loses the sign of x2, so it is
                // put back after the root.
                const float ratio = x1 * (2.0f / x2);
                const float t = ratio * ratio;
                const float q = std::max(std::fma(x1, t, -1.0f), 0.0f);
                r = std::sqrt(q);
                if (x2 < 0.0f) {
                    r = -r;
                }
            } else {
                // The radicand reaches zero when two eigenvalues coincide, where rounding may push
                // it below; the clamp prevents a NaN.
                r = std::sqrt(std::max(std::fma(4.0f, x1 * (x1 * x1), -(x2 * x2)), 0.0f)) / x2;
            }
            phi = std::atan(r);
            // The arctangent alone lies between -pi/2 and pi/2. Adding pi for negative x2 keeps
            // phi within 0 to pi and continuous through pi/2.
            if (x2 < 0.0f) {
                phi += 3.1415927f;
            }
        }

        // 5. The three roots; the cosines in double precision.
        const float tr = d2 + (d0 + d1);
        const float w = std::sqrt(4.0f * x1);
        const float a = phi / 3.0f;
        const float cos0 = float(std::cos(double(a)));
        const float cos1 = float(std::cos(double(a - 1.0471976f)));
        const float cos2 = float(std::cos(double(a + 1.0471976f)));
        values[0] = std::fma(-w, cos0, tr) / 3.0f;
        values[1] = std::fma(w, cos1, tr) / 3.0f;
        values[2] = std::fma(w, cos2, tr) / 3.0f;
    }

    // 6. Largest, middle, smallest.
    int big = 0;
    // Strict comparisons let the lower index win a tie. The three indices stay distinct even for
    // equal values, which the choice of axes relies on.
    if (values[1] > values[big]) {
        big = 1;
    }
    if (values[2] > values[big]) {
        big = 2;
    }
    // restA and restB are the two indices other than big, in ascending order. For values (1, 3,
    // 2), big is 1, the rest are 0 and 2, middle becomes 2 and small 0.
    const int restA = big == 0 ? 1 : 0;
    const int restB = big == 2 ? 1 : 2;
    const int middle = values[restB] > values[restA] ? restB : restA;
    const int small = middle == restA ? restB : restA;
    const float largest = values[big];
    const float mid = values[middle];
    const float smallest = values[small];

    if (eigenvectors != nullptr) {
        if (isDiagonal) {
            // 8. Unit axes of the largest and middle entries, and their cross product.
            const Vec3 axes[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
            const Vec3 first = axes[big];
            const Vec3 second = axes[middle];
            // The cross product may yield a negated axis, for example (0, 0, -1) when big is 1 and
            // middle is 0. That is still an eigenvector and keeps the frame right-handed.
            eigenvectors[0] = Column(first);
            eigenvectors[1] = Column(second);
            eigenvectors[2] = Column(Cross(first, second));
        } else {
            // 7.1 The better separated extreme is solved from a cross product of rows.
            const bool smallestIsReference = (mid - smallest) > (largest - mid);
            // The cross products below shrink with the gaps between l1 and the other two values,
            // so starting from the isolated end keeps them long. For values 3, 0, 0 the reference
            // is 3.
            const float l1 = smallestIsReference ? smallest : largest;
            const float l2 = smallestIsReference ? largest : smallest;

            // 7.2 The eigenvector of l1: the longest cross product of two rows of A - l1 I.
            const Vec3 r0{d0 - l1, o01, o02};
            const Vec3 r1{o01, d1 - l1, o12};
            const Vec3 r2{o02, o12, d2 - l1};
            const Vec3 candidates[3] = {Cross(r1, r2), Cross(r2, r0), Cross(r0, r1)};
            int best = 0;
            float bestLength2 = Dot(candidates[0], candidates[0]);
            for (int i = 1; i < 3; ++i) {
                const float length2 = Dot(candidates[i], candidates[i]);
                if (length2 > bestLength2) {
                    best = i;
                    bestLength2 = length2;
                }
            }
            Vec3 v{1.0f, 0.0f, 0.0f};
            // If every product is this short, the values nearly coincide and the x axis is kept as
            // the direction.
            if (bestLength2 > kEpsilon) {
                v = Scale(candidates[best], 1.0f / (std::sqrt(bestLength2) + kTiny));
            }

            // 7.3 An orthonormal pair (u, w) spanning the plane orthogonal to v.
            const float ax = std::abs(v[0]);
            const float ay = std::abs(v[1]);
            const float az = std::abs(v[2]);
            Vec3 u;
            // Dropping the smallest component of v leaves two whose squares sum to at least 2/3
            // for a unit v, so the normalization never divides by a tiny length.
            if (ax <= ay && ax <= az) {
                u = {0.0f, v[2], -v[1]};
            } else if (ay <= az) {
                u = {-v[2], 0.0f, v[0]};
            } else {
                u = {v[1], -v[0], 0.0f};
            }
            u = Scale(u, 1.0f / (std::sqrt(Dot(u, u)) + kTiny));
            const Vec3 w = Cross(v, u);

            // 7.4 The eigenvector of l2 inside that plane, from the 2 x 2 matrix of A - l2 I.
            auto apply = [&](const Vec3& x) {
                return Vec3{d0 * x[0] + o01 * x[1] + o02 * x[2], o01 * x[0] + d1 * x[1] + o12 * x[2],
                            o02 * x[0] + o12 * x[1] + d2 * x[2]};
            };
            const Vec3 au = apply(u);
            const Vec3 aw = apply(w);
            // apply multiplies by A alone, so l2 is subtracted here. It does not enter m01 because
            // u and w are orthogonal.
            const float m00 = Dot(u, au) - l2;
            const float m01 = Dot(u, aw);
            const float m11 = Dot(w, aw) - l2;
            const float lengthA = m11 * m11 + m01 * m01;
            const float lengthB = m00 * m00 + m01 * m01;
            float cu = 1.0f;
            float cw = 0.0f;
            // (m11, -m01) is orthogonal to the second row and (-m01, m00) to the first; the longer
            // row gives the more accurate direction. When both are negligible, every direction in
            // the plane serves and u is kept, as for the repeated value in 3, 0, 0.
            if (lengthA > lengthB) {
                if (lengthA > kEpsilon) {
                    const float inv = 1.0f / (std::sqrt(lengthA) + kTiny);
                    cu = m11 * inv;
                    cw = -m01 * inv;
                }
            } else if (lengthB > kEpsilon) {
                const float inv = 1.0f / (std::sqrt(lengthB) + kTiny);
                cu = -m01 * inv;
                cw = m00 * inv;
            }
            const Vec3 q = Add(Scale(u, cu), Scale(w, cw));

            // 7.5 The middle one completes a right-handed frame in the order of the values.
            const Vec3 middleVector = Cross(q, v);
            // q x (q x v) equals -v, so v is negated to keep the columns right-handed. In the
            // other order v x (q x v) is already q.
            if (smallestIsReference) {
                eigenvectors[0] = Column(q);
                eigenvectors[1] = Column(middleVector);
                eigenvectors[2] = Column(Scale(v, -1.0f));
            } else {
                eigenvectors[0] = Column(v);
                eigenvectors[1] = Column(middleVector);
                eigenvectors[2] = Column(q);
            }
        }
    }
    // 9. Back to the input's scale.
    return {{largest * s, mid * s, smallest * s, 0.0f}};
}

} // namespace tarvo

namespace tarvo::krylov {
namespace {

// Eigen stores these column by column by default, and the raw copy in Deliver relies on that.
template <typename T> using EigenMatrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;
template <typename T> using EigenVector = Eigen::Matrix<T, Eigen::Dynamic, 1>;

// Copies the solver's result in Eigen's order (ascending), or zeros with a message when the
// solver failed or produced values that are not finite.
template <typename T>
bool Deliver(bool ok, const EigenMatrix<T>& vectors, const EigenVector<T>& values, int32_t n,
             Matrix<T, -1, -1>& eigenvectors, Matrix<T, -1, 1>& eigenvalues, const char* failure) {
    // The outputs are resized before the check, so a failed call also leaves n by n and n entries.
    eigenvectors.Resize(n, n);
    eigenvalues.Resize(n);
    ok = ok && vectors.allFinite() && values.allFinite();
    if (!ok) {
        eigenvectors.SetZero();
        eigenvalues.SetZero();
        TARVO_LOG_ERROR("%s", failure);
        return false;
    }
    // With n = 0 the data pointers may be null, which memcpy does not allow even for zero bytes.
    if (n > 0) {
        std::memcpy(eigenvectors.Data(), vectors.data(), sizeof(T) * size_t(n) * size_t(n));
        std::memcpy(eigenvalues.Data(), values.data(), sizeof(T) * size_t(n));
    }
    return true;
}

} // namespace

template <typename T>
bool SelfAdjointEigenDecomposition(const Matrix<const T, -1, -1, Direction::ColMajor, Ownership::View>& A,
                                   Matrix<T, -1, -1>& eigenvectors, Matrix<T, -1, 1>& eigenvalues) {
    const int32_t n = A.Rows();
    // The map reads the caller's memory in place as tightly packed columns. The solver uses only
    // the lower triangle, so an asymmetric upper part goes unnoticed.
    const Eigen::Map<const EigenMatrix<T>> a(A.Data(), n, A.Cols());
    const Eigen::SelfAdjointEigenSolver<EigenMatrix<T>> solver(a, Eigen::ComputeEigenvectors);
    const bool ok = solver.info() == Eigen::Success;
    static const EigenMatrix<T> kNoVectors;
    static const EigenVector<T> kNoValues;
    // On failure the empty matrices only fill the parameters; Deliver tests ok first and does not
    // read them.
    return Deliver<T>(ok, ok ? solver.eigenvectors() : kNoVectors, ok ? solver.eigenvalues() : kNoValues, n,
                      eigenvectors, eigenvalues, "Self-adjoint eigen-decomposition failed to converge.");
}

template <typename T>
bool GeneralizedSelfAdjointEigenDecomposition(const Matrix<T, -1, -1, Direction::ColMajor, Ownership::View>& A,
                                              const Matrix<T, -1, -1, Direction::ColMajor, Ownership::View>& B,
                                              Matrix<T, -1, -1>& eigenvectors, Matrix<T, -1, 1>& eigenvalues) {
    const int32_t n = A.Rows();
    const EigenMatrix<T> a = Eigen::Map<const EigenMatrix<T>>(A.Data(), n, A.Cols());
    const EigenMatrix<T> b = Eigen::Map<const EigenMatrix<T>>(B.Data(), B.Rows(), B.Cols());
    static const EigenMatrix<T> kNoVectors;
    static const EigenVector<T> kNoValues;
    // The solver reduces the problem with a Cholesky factorization of B without checking that it
    // exists; a B that is not positive definite would give meaningless eigenpairs.
    if (Eigen::LLT<EigenMatrix<T>>(b).info() != Eigen::Success) {
        return Deliver<T>(false, kNoVectors, kNoValues, n, eigenvectors, eigenvalues,
                          "Generalized self-adjoint eigen-decomposition needs a positive definite B.");
    }
    // Solves A x = lambda B x. The vectors are normalized so that x^T B x = 1, hence they are
    // generally not of unit length or mutually orthogonal in the ordinary sense.
    const Eigen::GeneralizedSelfAdjointEigenSolver<EigenMatrix<T>> solver(a, b,
                                                                          Eigen::ComputeEigenvectors | Eigen::Ax_lBx);
    const bool ok = solver.info() == Eigen::Success;
    return Deliver<T>(ok, ok ? solver.eigenvectors() : kNoVectors, ok ? solver.eigenvalues() : kNoValues, n,
                      eigenvectors, eigenvalues, "Generalized self-adjoint eigen-decomposition failed to converge.");
}

// The template bodies are defined in this source file, so other translation units can link only
// against the scalar types instantiated here. A further type needs its own instantiation of both
// functions.
template TARVO_CORE_API bool
SelfAdjointEigenDecomposition<float>(const Matrix<const float, -1, -1, Direction::ColMajor, Ownership::View>&,
                                     Matrix<float, -1, -1>&, Matrix<float, -1, 1>&);
template TARVO_CORE_API bool
SelfAdjointEigenDecomposition<double>(const Matrix<const double, -1, -1, Direction::ColMajor, Ownership::View>&,
                                      Matrix<double, -1, -1>&, Matrix<double, -1, 1>&);
template TARVO_CORE_API bool
GeneralizedSelfAdjointEigenDecomposition<float>(const Matrix<float, -1, -1, Direction::ColMajor, Ownership::View>&,
                                                const Matrix<float, -1, -1, Direction::ColMajor, Ownership::View>&,
                                                Matrix<float, -1, -1>&, Matrix<float, -1, 1>&);
template TARVO_CORE_API bool
GeneralizedSelfAdjointEigenDecomposition<double>(const Matrix<double, -1, -1, Direction::ColMajor, Ownership::View>&,
                                                 const Matrix<double, -1, -1, Direction::ColMajor, Ownership::View>&,
                                                 Matrix<double, -1, -1>&, Matrix<double, -1, 1>&);

} // namespace tarvo::krylov
