/*
 * Solves the eigenproblem of symmetric 3 x 3 matrices, one per SIMD lane, and builds signed
 * singular value decompositions and eigenvalue clamping on it. Matrices are first divided by the
 * mean size of their entries, which makes the kEpsilon tests in the eigen solver relative. The
 * decomposition of F runs in stages linked by a record: the singular values fill it, V is computed
 * from it, and U from F and V. A caller may stop after the first stage and resume later.
 * Degenerate lanes receive substitute vectors through masks.
 */
#include "tarvo_core/materials/spectral_decompositions.h"

#include <cmath>
#include <cstdint>

#include "materials/batch_math.h"

namespace tarvo::materials {
namespace {

using batch::Cross;
using batch::Dot;
using batch::kEpsilon;
using batch::kTiny;
using batch::Negate;
using batch::Scale;
using batch::SelectVec;
using batch::Vec3;

constexpr float kOneSixth = 0.16666667f;
constexpr float kOneThird = 0.33333334f;
constexpr float kPi = 3.14159274f;
constexpr float kPiOverSix = 0.52359879f;
constexpr float kHalfSqrt3 = 0.8660254f;

template <size_t N> using Real = typename BatchTypes<N>::Real;
template <size_t N> using Real3x3 = typename BatchTypes<N>::Real3x3;
template <size_t N> using Mask = SimdMask<Real<N>::kNumLanes>;

template <size_t N> Real<N> Splat(float value) {
    return Real<N>::Splat(value);
}

// The smaller of two lanes where a NaN operand gives way to the other one.
template <size_t N> Real<N> MinIgnoringNaN(const Real<N>& a, const Real<N>& b) {
    Real<N> r;
    for (size_t i = 0; i < Real<N>::kNumLanes; ++i) {
        r[i] = (a[i] < b[i] || b[i] != b[i]) ? a[i] : b[i];
    }
    return r;
}

// Cosine and sine of theta in double precision: the angle reduced by the nearest multiple k of
// pi/2, short polynomials on the remainder, and the quadrant restored from the low bits of k.
template <size_t N> void CosSin(const Real<N>& theta, Real<N>& cosine, Real<N>& sine) {
    for (size_t i = 0; i < Real<N>::kNumLanes; ++i) {
        const double t = theta[i];
        const double k = std::round(t * 0.6366197723675814);
        const double r = t - k * 1.5707963267948966;
        const double r2 = r * r;
        double s = r * (1.0 + r2 * (-0.16666654943701084 + r2 * (0.008332178146138854 + r2 * -0.00019517298981385725)));
        double c =
            1.0 +
            r2 * (-0.5 + r2 * (0.041666623324344516 + r2 * (-0.001388676379437604 + r2 * 0.000024390450703564542)));
        // A NaN angle (from NaN input) keeps its NaN remainder and needs no quadrant.
        const int64_t quadrant = std::fabs(k) < 1e9 ? static_cast<int64_t>(k) : 0;
        // Odd quadrants exchange sine and cosine, and the sign changes below must follow that
        // exchange. For theta = pi/3, k = 1 and r = -pi/6, so s = -0.5 and c = 0.866 become sine
        // 0.866 and cosine 0.5.
        if ((quadrant & 1) != 0) {
            const double swap = s;
            s = c;
            c = swap;
        }
        if ((quadrant & 2) != 0) {
            s = -s;
        }
        if (((quadrant ^ (quadrant >> 1)) & 1) != 0) {
            c = -c;
        }
        cosine[i] = static_cast<float>(c);
        sine[i] = static_cast<float>(s);
    }
}

// Symmetric 3 x 3 matrix (already scaled to unit size) with a = m00, b = m11, c = m22, d = m01,
// e = m02, f = m12.
template <size_t N> struct Symmetric { Real<N> a, b, c, d, e, f; };

// Eigenvalues by the trigonometric solution of the characteristic cubic, largest first. The
// diagonal itself where the off-diagonal entries vanish.
//
// The cubic's invariants x1 and x2 and its discriminant 4 x1^3 - x2^2 are formed in double
// precision: near a double root the discriminant is the difference of two nearly equal terms, and
// in single precision its rounding, magnified by the square root, would split a double eigenvalue
// by about 2^-12 of the spread (at rest, F = I, every projected stiffness would be off by 1e-4).
template <size_t N> void ScaledEigenvalues(const Symmetric<N>& m, Real<N>& e0, Real<N>& e1, Real<N>& e2) {
    using Wide = Simd<double, Real<N>::kNumLanes, SimdConcept>;
    const Wide a = SimdCast<double>(m.a);
    const Wide b = SimdCast<double>(m.b);
    const Wide c = SimdCast<double>(m.c);
    const Wide d = SimdCast<double>(m.d);
    const Wide e = SimdCast<double>(m.e);
    const Wide f = SimdCast<double>(m.f);
    const Wide zero{};
    // In exact arithmetic this sum cannot be negative; the clamp removes rounding below zero
    // before the square root of x1 is taken.
    const Wide x1 = Max(a * a + b * b + c * c - a * b - a * c - b * c + 3.0 * (d * d + e * e + f * f), zero);
    const Wide p = 2.0 * a - b - c;
    const Wide q = 2.0 * b - a - c;
    const Wide w = 2.0 * c - a - b;
    const Wide x2 = -(p * q * w) + 9.0 * (w * (d * d) + q * (e * e) + p * (f * f)) - 54.0 * (d * e * f);
    // A vanishing x2 gives an infinite or NaN ratio here; the nearlyZero selection replaces the
    // angle of such lanes afterwards.
    const Real<N> ratio = SimdCast<float>(Sqrt(Max(4.0 * (x1 * x1 * x1) - x2 * x2, zero)) / x2);

    Real<N> phi;
    for (size_t i = 0; i < Real<N>::kNumLanes; ++i) {
        phi[i] = std::atan(ratio[i]);
    }
    // The square root is not negative, so atan returns an angle with the sign of x2. Adding pi for
    // negative x2 puts phi in [0, pi] and theta in [0, pi/3].
    phi = Select(LessThan(x2, zero), phi + kPi, phi);
    // At x2 = 0 the angle phi is pi/2, a third of which is pi/6. With the diagonal (2, 1, 0), x1 =
    // 3 and x2 = 0, and the three formulas below give 0, 2 and 1.
    const Mask<N> nearlyZero = LessEqual(Abs(x2), Wide::Splat(double(kEpsilon)));
    const Real<N> theta = Select(nearlyZero, Splat<N>(kPiOverSix), phi * kOneThird);
    Real<N> cosine;
    Real<N> sine;
    CosSin<N>(theta, cosine, sine);

    const Real<N> r = 2.0f * Sqrt(SimdCast<float>(x1));
    const Real<N> trace = m.a + m.b + m.c;
    // With theta in [0, pi/3] these are the smallest, the largest and the middle root. The terms
    // with 0.5 and kHalfSqrt3 are cos(theta - pi/3) and cos(theta + pi/3) expanded, so one sine
    // and cosine serve all three.
    Real<N> lA = (trace - r * cosine) * kOneThird;
    Real<N> lB = (trace + r * (0.5f * cosine + kHalfSqrt3 * sine)) * kOneThird;
    Real<N> lC = (trace + r * (0.5f * cosine - kHalfSqrt3 * sine)) * kOneThird;
    const Real<N> eps = Splat<N>(kEpsilon);
    const Mask<N> diagonal =
        MaskAnd(MaskAnd(LessEqual(Abs(m.d), eps), LessEqual(Abs(m.e), eps)), LessEqual(Abs(m.f), eps));
    lA = Select(diagonal, m.a, lA);
    lB = Select(diagonal, m.b, lB);
    lC = Select(diagonal, m.c, lC);

    // The diagonal entries substituted above come in no particular order, so sorting is still
    // needed: (1, 3, 2) gives lo = 1 and hi = 3, then 3, 2, 1.
    const Real<N> lo = Min(lA, lB);
    const Real<N> hi = Max(lA, lB);
    e0 = Max(hi, lC);
    e1 = Max(lo, Min(hi, lC));
    e2 = Min(lo, Min(hi, lC));
}

// Of the three cross products of the rows of m - shift I, the longest (earlier ones win ties),
// and its squared length.
template <size_t N> Vec3<Real<N>> LongestRowCross(const Symmetric<N>& m, const Real<N>& shift, Real<N>& length2) {
    const Vec3<Real<N>> r0{m.a - shift, m.d, m.e};
    const Vec3<Real<N>> r1{m.d, m.b - shift, m.f};
    const Vec3<Real<N>> r2{m.e, m.f, m.c - shift};
    Vec3<Real<N>> best = Cross(r1, r2);
    length2 = Dot(best, best);
    const Vec3<Real<N>> c20 = Cross(r2, r0);
    const Real<N> n20 = Dot(c20, c20);
    Mask<N> longer = GreaterThan(n20, length2);
    best = SelectVec(longer, c20, best);
    length2 = Select(longer, n20, length2);
    const Vec3<Real<N>> c01 = Cross(r0, r1);
    const Real<N> n01 = Dot(c01, c01);
    longer = GreaterThan(n01, length2);
    best = SelectVec(longer, c01, best);
    length2 = Select(longer, n01, length2);
    return best;
}

// kTiny keeps the divisor above zero, so a zero vector comes back as zero and not as a unit
// vector; callers test the length and substitute a direction.
template <size_t N> Vec3<Real<N>> Normalized(const Vec3<Real<N>>& v, const Real<N>& length2) {
    return Scale(v, Splat<N>(1.0f) / (Sqrt(length2) + kTiny));
}

// A unit vector perpendicular to the unit vector u, built from its two larger components.
template <size_t N> Vec3<Real<N>> Perpendicular(const Vec3<Real<N>>& u) {
    // Dropping the smallest component of a unit vector leaves a squared length of at least 2/3, so
    // the normalization loses no accuracy. For u = (1, 0, 0), y is dropped and the result is (0,
    // 0, 1).
    const Real<N> ax = Abs(u.x);
    const Real<N> ay = Abs(u.y);
    const Real<N> az = Abs(u.z);
    const Real<N> zero{};
    const Mask<N> xSmallest = MaskAnd(GreaterEqual(ay, ax), GreaterEqual(az, ax));
    const Mask<N> ySmallest = MaskAnd(GreaterEqual(ax, ay), GreaterEqual(az, ay));
    const Vec3<Real<N>> p =
        SelectVec(xSmallest, Vec3<Real<N>>{zero, u.z, -u.y},
                  SelectVec(ySmallest, Vec3<Real<N>>{-u.z, zero, u.x}, Vec3<Real<N>>{u.y, -u.x, zero}));
    return Normalized<N>(p, Dot(p, p));
}

// Unit eigenvectors of m for its eigenvalues e0 >= e1 >= e2, as the rows of a right-handed basis.
// The extreme eigenvalue farther from the middle one is solved first, the other extreme second and
// made orthogonal to it; the middle vector is their cross product.
template <size_t N>
void ScaledEigenvectors(const Symmetric<N>& m, const Real<N>& e0, const Real<N>& e1, const Real<N>& e2,
                        Real3x3<N>& rows) {
    const Real<N> eps = Splat<N>(kEpsilon);
    const Real<N> zero{};
    const Real<N> one = Splat<N>(1.0f);
    // The extreme eigenvalue with the wider gap is repeated only if all three are equal, so its
    // row cross products are the reliable ones to start from.
    const Mask<N> smallestFirst = GreaterThan(e1 - e2, e0 - e1);
    const Real<N> first = Select(smallestFirst, e2, e0);
    const Real<N> second = Select(smallestFirst, e0, e2);

    Real<N> g1;
    const Vec3<Real<N>> c1 = LongestRowCross<N>(m, first, g1);
    // A vanishing product means that m is close to a multiple of the identity, where every
    // direction is an eigenvector, so the x axis serves.
    const Vec3<Real<N>> u = SelectVec(LessEqual(g1, eps), Vec3<Real<N>>{one, zero, zero}, Normalized<N>(c1, g1));

    Real<N> m2;
    Vec3<Real<N>> w = LongestRowCross<N>(m, second, m2);
    // Normalizing before the projection makes g2 the squared sine of the angle between w and u, so
    // its test against eps does not depend on the length of the cross product.
    w = Normalized<N>(w, m2);
    const Real<N> along = Dot(w, u);
    w = Vec3<Real<N>>{w.x - along * u.x, w.y - along * u.y, w.z - along * u.z};
    const Real<N> g2 = Dot(w, w);
    w = Normalized<N>(w, g2);
    // A tiny length means that the second eigenvalue nearly coincides with the middle one, and any
    // unit vector perpendicular to u will do. For diag(2, 1, 1), u = (1, 0, 0) and m2 = 0, so w
    // becomes (0, 0, 1) and the middle vector (0, 1, 0).
    const Mask<N> degenerate = LessEqual(MinIgnoringNaN<N>(m2, g2), eps);
    if (AnyLane(degenerate, BatchTypes<N>::kNumElementLanes)) {
        w = SelectVec(degenerate, Perpendicular<N>(u), w);
    }

    const Vec3<Real<N>> middle = Cross(w, u);
    const Vec3<Real<N>> row0 = SelectVec(smallestFirst, w, u);
    // With the smallest eigenvalue solved first, u belongs in the last row and has to be negated,
    // because the rows w, w x u, u would form a left-handed basis.
    const Vec3<Real<N>> row2 = SelectVec(smallestFirst, Negate(u), w);
    rows = {row0.x, row0.y, row0.z, middle.x, middle.y, middle.z, row2.x, row2.y, row2.z};
}

// Each off-diagonal entry counts once, so the identity gives 0.5. The floor kTiny keeps the
// divisor above zero for a zero matrix.
template <size_t N> Real<N> MeanAbsoluteEntry(const Symmetric<N>& m) {
    return Max((Abs(m.a) + Abs(m.b) + Abs(m.c) + Abs(m.d) + Abs(m.e) + Abs(m.f)) * kOneSixth, Splat<N>(kTiny));
}

template <size_t N> Symmetric<N> Scaled(const Symmetric<N>& m, const Real<N>& inverseScale) {
    return {m.a * inverseScale, m.b * inverseScale, m.c * inverseScale,
            m.d * inverseScale, m.e * inverseScale, m.f * inverseScale};
}

} // namespace

// The singular values are the square roots of the eigenvalues of F^T F, largest first. The record
// keeps the matrix and eigenvalues in scaled units; only sigma is scaled back.
template <size_t N>
void BatchedSignedSingularValues(const Real3x3<N>& F, NdArray<Real<N>, 3>& sigma, BatchCauchyGreenEigen<N>& record) {
    const auto columnDot = [&F](size_t k, size_t l) { return F[k] * F[l] + F[3 + k] * F[3 + l] + F[6 + k] * F[6 + l]; };
    const Symmetric<N> C{columnDot(0, 0), columnDot(1, 1), columnDot(2, 2),
                         columnDot(0, 1), columnDot(0, 2), columnDot(1, 2)};
    const Real<N> s = MeanAbsoluteEntry<N>(C);
    const Symmetric<N> c = Scaled<N>(C, Splat<N>(1.0f) / s);
    record.c00 = c.a;
    record.c11 = c.b;
    record.c22 = c.c;
    record.c01 = c.d;
    record.c02 = c.e;
    record.c12 = c.f;
    ScaledEigenvalues<N>(c, record.lambda1, record.lambda2, record.lambda3);

    const Real<N> zero{};
    sigma[0] = Sqrt(Max(s * record.lambda1, zero));
    sigma[1] = Sqrt(Max(s * record.lambda2, zero));
    sigma[2] = Sqrt(Max(s * record.lambda3, zero));
    const Real<N> det =
        F[0] * (F[4] * F[8] - F[5] * F[7]) - F[1] * (F[3] * F[8] - F[5] * F[6]) + F[2] * (F[3] * F[7] - F[4] * F[6]);
    // The sign of det F goes to the smallest singular value, so that U and V can both be
    // rotations. F = diag(1, 2, -3) gives sigma = (3, 2, -1).
    sigma[2] = Select(LessThan(det, zero), -sigma[2], sigma[2]);
}

// Needs a record filled by BatchedSignedSingularValues. Scaling a matrix leaves its eigenvectors
// unchanged, so the scale is not part of the record. The solver's rows become the columns of V.
template <size_t N> void BatchedGramEigenvectors(const BatchCauchyGreenEigen<N>& record, Real3x3<N>& V) {
    const Symmetric<N> c{record.c00, record.c11, record.c22, record.c01, record.c02, record.c12};
    Real3x3<N> rows;
    ScaledEigenvectors<N>(c, record.lambda1, record.lambda2, record.lambda3, rows);
    V = {rows[0], rows[3], rows[6], rows[1], rows[4], rows[7], rows[2], rows[5], rows[8]};
}

// Maps the first two columns of V through F and normalizes them. The third column of U is their
// cross product and not F v3, which may vanish or point the opposite way when det F is negative. V
// must therefore be ordered by falling singular value.
template <size_t N> void BatchedLeftSingularVectors(const Real3x3<N>& F, const Real3x3<N>& V, Real3x3<N>& U) {
    const Real<N> eps = Splat<N>(kEpsilon);
    const Real<N> zero{};
    const auto times = [&F](const Vec3<Real<N>>& v) {
        return Vec3<Real<N>>{F[0] * v.x + F[1] * v.y + F[2] * v.z, F[3] * v.x + F[4] * v.y + F[5] * v.z,
                             F[6] * v.x + F[7] * v.y + F[8] * v.z};
    };
    const Vec3<Real<N>> y1 = times(batch::Column(V, 0));
    const Real<N> n1 = Dot(y1, y1);
    const Vec3<Real<N>> u1 =
        SelectVec(LessEqual(n1, eps), Vec3<Real<N>>{Splat<N>(1.0f), zero, zero}, Normalized<N>(y1, n1));
    const Vec3<Real<N>> y2 = times(batch::Column(V, 1));
    const Real<N> n2 = Dot(y2, y2);
    Vec3<Real<N>> u2 = Normalized<N>(y2, n2);
    const Mask<N> vanishing = LessEqual(n2, eps);
    if (AnyLane(vanishing, BatchTypes<N>::kNumElementLanes)) {
        u2 = SelectVec(vanishing, Perpendicular<N>(u1), u2);
    }
    batch::SetColumns(U, u1, u2, Cross(u1, u2));
}

template <size_t N>
void BatchedSignedSvd(const Real3x3<N>& F, NdArray<Real<N>, 3>& sigma, Real3x3<N>& V, Real3x3<N>* U) {
    BatchCauchyGreenEigen<N> record;
    BatchedSignedSingularValues<N>(F, sigma, record);
    BatchedGramEigenvectors<N>(record, V);
    if (U != nullptr) {
        BatchedLeftSingularVectors<N>(F, V, *U);
    }
}

// packed holds the entries 00, 11, 22, 01, 02, 12 and is overwritten with the scaled matrix, so a
// caller who still needs the input must copy it. Eigenvectors come back as rows, unlike the
// columns of V; null skips them.
template <size_t N>
void BatchedSymmetricEigen3x3(NdArray<Real<N>, 6>& packed, NdArray<Real<N>, 3>& eigenvalues, Real3x3<N>* eigenvectors) {
    const Symmetric<N> m{packed[0], packed[1], packed[2], packed[3], packed[4], packed[5]};
    const Real<N> s = MeanAbsoluteEntry<N>(m);
    const Symmetric<N> scaled = Scaled<N>(m, Splat<N>(1.0f) / s);
    packed = {scaled.a, scaled.b, scaled.c, scaled.d, scaled.e, scaled.f};
    Real<N> e0;
    Real<N> e1;
    Real<N> e2;
    ScaledEigenvalues<N>(scaled, e0, e1, e2);
    if (eigenvectors != nullptr) {
        ScaledEigenvectors<N>(scaled, e0, e1, e2, *eigenvectors);
    }
    eigenvalues = {e0 * s, e1 * s, e2 * s};
}

// The template bodies live in this source file, so a width is available to other source files only
// when it is instantiated here.
#define TARVO_SPECTRAL_DECOMPOSITIONS(N)                                                                               \
    template TARVO_CORE_API void BatchedSignedSingularValues<N>(const Real3x3<N>&, NdArray<Real<N>, 3>&,               \
                                                                BatchCauchyGreenEigen<N>&);                            \
    template TARVO_CORE_API void BatchedGramEigenvectors<N>(const BatchCauchyGreenEigen<N>&, Real3x3<N>&);             \
    template TARVO_CORE_API void BatchedLeftSingularVectors<N>(const Real3x3<N>&, const Real3x3<N>&, Real3x3<N>&);     \
    template TARVO_CORE_API void BatchedSignedSvd<N>(const Real3x3<N>&, NdArray<Real<N>, 3>&, Real3x3<N>&,             \
                                                     Real3x3<N>*);                                                     \
    template TARVO_CORE_API void BatchedSymmetricEigen3x3<N>(NdArray<Real<N>, 6>&, NdArray<Real<N>, 3>&, Real3x3<N>*);
TARVO_SPECTRAL_DECOMPOSITIONS(1)
TARVO_SPECTRAL_DECOMPOSITIONS(4)
TARVO_SPECTRAL_DECOMPOSITIONS(8)
#undef TARVO_SPECTRAL_DECOMPOSITIONS

} // namespace tarvo::materials

namespace tarvo {

// Raises eigenvalues of the symmetric part to at least eigenvalueFloor. If every element lane is
// already positive definite, a is returned untouched, neither symmetrized nor raised to the floor;
// otherwise all lanes are rebuilt. With floor 0, diag(1, -2, 3) fails at m2 = -2 and becomes
// diag(1, 0, 3).
template <size_t N> void ProjectSymmetric3x3ToPsd(typename BatchTypes<N>::Real3x3& a, float eigenvalueFloor) {
    using Real = typename BatchTypes<N>::Real;
    const Real s01 = (a[1] + a[3]) * 0.5f;
    const Real s02 = (a[2] + a[6]) * 0.5f;
    const Real s12 = (a[5] + a[7]) * 0.5f;
    // Sylvester's criterion on the leading minors of the symmetric part; a NaN fails it.
    const Real m1 = a[0];
    const Real m2 = a[0] * a[4] - s01 * s01;
    const Real m3 = a[0] * (a[4] * a[8] - s12 * s12) - s01 * (s01 * a[8] - s02 * s12) + s02 * (s01 * s12 - s02 * a[4]);
    if (AllLanes(GreaterThan(Min(Min(m1, m2), m3), Real{}), BatchTypes<N>::kNumElementLanes)) {
        return;
    }
    NdArray<Real, 6> packed{a[0], a[4], a[8], s01, s02, s12};
    NdArray<Real, 3> eigenvalues;
    typename BatchTypes<N>::Real3x3 vectors;
    materials::BatchedSymmetricEigen3x3<N>(packed, eigenvalues, &vectors);
    const Real floor = Real::Splat(eigenvalueFloor);
    for (Real& value : eigenvalues) {
        value = Max(value, floor);
    }
    for (size_t i = 0; i < 3; ++i) {
        for (size_t j = i; j < 3; ++j) {
            const Real entry = eigenvalues[0] * (vectors[i] * vectors[j]) +
                               eigenvalues[1] * (vectors[3 + i] * vectors[3 + j]) +
                               eigenvalues[2] * (vectors[6 + i] * vectors[6 + j]);
            a[3 * i + j] = entry;
            a[3 * j + i] = entry;
        }
    }
}

template TARVO_CORE_API void ProjectSymmetric3x3ToPsd<8>(typename BatchTypes<8>::Real3x3&, float);

} // namespace tarvo
