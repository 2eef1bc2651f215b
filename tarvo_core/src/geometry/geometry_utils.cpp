/*
 * Computes axis-aligned and oriented bounding boxes of point sets, finds the mesh triangle nearest
 * to a point, and solves the eigenproblem of a symmetric 3x3 matrix. The box functions wrap their
 * inputs in an accessor, so plain, displaced and indexed points share one template per box type;
 * an empty set gives back a default-constructed box. The oriented box takes its axes from
 * SymmetricEigen3, applied to the spread of the points about their mean, then projects the points
 * onto those axes to get its centre and size. Nothing is kept between calls.
 */
#include "tarvo_core/geometry/geometry_utils.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "tarvo_core/contact/point_triangle.h"
#include "tarvo_core/utils/debug_inl.h"

#if defined(__SSE4_1__)
#include <immintrin.h>
#endif

namespace tarvo {

namespace {

// Running per-component minimum and maximum of points fed by an accessor, eight per step with
// four-lane vectors and the remainder one by one. get(i) returns point i as x, y, z.
template <typename Get> Aabb BoxOfPoints(size_t n, const Get& get) {
    Aabb box;
    if (n == 0) {
        return box;
    }
    const NdArray<float, 3> first = get(0);
#if defined(__SSE4_1__)
    // Seeding with point 0 makes every accumulator a valid bound from the start, so the ones a
    // short input never reaches cannot spoil the merge. The fourth lane is 1 in all operands and
    // therefore stays 1 in the result.
    const __m128 start = _mm_setr_ps(first[0], first[1], first[2], 1.0f);
    __m128 lo[4] = {start, start, start, start};
    __m128 hi[4] = {start, start, start, start};
    size_t i = 1;
    // Point 0 is already in the seeds, so the count starts at 1: with n = 10 this loop takes
    // points 1 to 8 and the next one takes point 9. Each of the four accumulators gets two points
    // per step, which keeps their min/max chains independent of each other.
    for (; i + 8 <= n; i += 8) {
        for (int k = 0; k < 8; ++k) {
            const NdArray<float, 3> p = get(i + static_cast<size_t>(k));
            const __m128 v = _mm_setr_ps(p[0], p[1], p[2], 1.0f);
            lo[k & 3] = _mm_min_ps(lo[k & 3], v);
            hi[k & 3] = _mm_max_ps(hi[k & 3], v);
        }
    }
    for (; i < n; ++i) {
        const NdArray<float, 3> p = get(i);
        const __m128 v = _mm_setr_ps(p[0], p[1], p[2], 1.0f);
        lo[0] = _mm_min_ps(lo[0], v);
        hi[0] = _mm_max_ps(hi[0], v);
    }
    const __m128 l = _mm_min_ps(_mm_min_ps(lo[0], lo[1]), _mm_min_ps(lo[2], lo[3]));
    const __m128 h = _mm_max_ps(_mm_max_ps(hi[0], hi[1]), _mm_max_ps(hi[2], hi[3]));
    // The aligned store needs box.min and box.max to start on 16-byte boundaries.
    _mm_store_ps(box.min.data(), l);
    _mm_store_ps(box.max.data(), h);
#else
    // Same result layout as the vector branch: the fourth component is 1 and the loop below leaves
    // it alone.
    box.min = {first[0], first[1], first[2], 1.0f};
    box.max = box.min;
    for (size_t i = 1; i < n; ++i) {
        const NdArray<float, 3> p = get(i);
        for (int k = 0; k < 3; ++k) {
            box.min[k] = std::min(box.min[k], p[k]);
            box.max[k] = std::max(box.max[k], p[k]);
        }
    }
#endif
    return box;
}

NdArray<float, 3> Add3(const NdArray<float, 3>& a, const NdArray<float, 3>& b) {
    return {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
}

using D3 = NdArray<double, 3>;

D3 CrossD(const D3& a, const D3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double DotD(const D3& a, const D3& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
D3 ScaleD(const D3& a, double s) {
    return {a[0] * s, a[1] * s, a[2] * s};
}
D3 SubD(const D3& a, const D3& b) {
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

// A unit eigenvector of the symmetric matrix m for eigenvalue lambda: the longest cross product
// of two rows of m - lambda I (the rows span the orthogonal complement).
D3 EigenvectorOf(const double (&m)[3][3], double lambda) {
    const D3 r0{m[0][0] - lambda, m[0][1], m[0][2]};
    const D3 r1{m[1][0], m[1][1] - lambda, m[1][2]};
    const D3 r2{m[2][0], m[2][1], m[2][2] - lambda};
    const D3 candidates[3] = {CrossD(r0, r1), CrossD(r0, r2), CrossD(r1, r2)};
    int best = 0;
    double bestLength = DotD(candidates[0], candidates[0]);
    for (int k = 1; k < 3; ++k) {
        const double length = DotD(candidates[k], candidates[k]);
        if (length > bestLength) {
            bestLength = length;
            best = k;
        }
    }
    if (!(bestLength > 0.0)) {
        return {1.0, 0.0, 0.0};
    }
    return ScaleD(candidates[best], 1.0 / std::sqrt(bestLength));
}

// Any unit vector orthogonal to the unit vector v.
D3 Orthogonal(const D3& v) {
    // Crossing with the axis of v's smallest component keeps the product well away from zero
    // length. For v = (0, 0, 1) the x axis is chosen and the result is (0, 1, 0).
    const D3 axis = std::fabs(v[0]) <= std::fabs(v[1]) && std::fabs(v[0]) <= std::fabs(v[2])
                        ? D3{1.0, 0.0, 0.0}
                        : (std::fabs(v[1]) <= std::fabs(v[2]) ? D3{0.0, 1.0, 0.0} : D3{0.0, 0.0, 1.0});
    const D3 u = CrossD(v, axis);
    return ScaleD(u, 1.0 / std::sqrt(DotD(u, u)));
}

// Matrix times column vector, with m indexed as row, then column.
D3 Apply(const double (&m)[3][3], const D3& v) {
    return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2], m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
            m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

// Fits a box whose axes are the principal directions of the points. The accessor is run over all
// points three times (mean, spread, extent) and has to return the same values each time.
template <typename Get> Obb ObbOfPoints(size_t count, const Get& get) {
    Obb box;
    if (count == 0) {
        return box;
    }
    const int n = static_cast<int>(count);
    NdArray<float, 3> sum{};
    for (int i = 0; i < n; ++i) {
        sum = Add3(sum, get(static_cast<size_t>(i)));
    }
    // Holds the count itself; the sums are divided by it.
    const float inverseCount = static_cast<float>(n);
    const NdArray<float, 3> mean{sum[0] / inverseCount, sum[1] / inverseCount, sum[2] / inverseCount};
    // Sums of products of the offsets from the mean. They are not divided by the count, since a
    // common positive factor changes the eigenvalues but not the eigenvectors, and only the axes
    // are used below.
    float xx = 0.0f, yy = 0.0f, zz = 0.0f, xy = 0.0f, xz = 0.0f, yz = 0.0f;
    for (int i = 0; i < n; ++i) {
        const NdArray<float, 3> p = get(static_cast<size_t>(i));
        const float dx = p[0] - mean[0];
        const float dy = p[1] - mean[1];
        const float dz = p[2] - mean[2];
        xx += dx * dx;
        yy += dy * dy;
        zz += dz * dz;
        xy += dx * dy;
        xz += dx * dz;
        yz += dy * dz;
    }
    Simd<float, 4> eigenvalues;
    NdArray<float, 3, 3> axes;
    SymmetricEigen3({xx, yy, zz, 0.0f}, {xy, xz, yz, 0.0f}, eigenvalues, &axes);
    const float det = axes(0, 0) * (axes(1, 1) * axes(2, 2) - axes(2, 1) * axes(1, 2)) -
                      axes(0, 1) * (axes(1, 0) * axes(2, 2) - axes(2, 0) * axes(1, 2)) +
                      axes(0, 2) * (axes(1, 0) * axes(2, 1) - axes(2, 0) * axes(1, 1));
    // SymmetricEigen3 can return a left-handed set of axes. Negating all three columns flips the
    // sign of a 3x3 determinant and turns it into a proper rotation, while each axis still spans
    // the same line.
    if (det < 0.0f) {
        for (float& a : axes) {
            a = -a;
        }
    }
    NdArray<float, 3> lo{};
    NdArray<float, 3> hi{};
    for (int i = 0; i < n; ++i) {
        const NdArray<float, 3> p = get(static_cast<size_t>(i));
        for (int k = 0; k < 3; ++k) {
            // Coordinate of the point along axis k, which is column k of axes. The points are
            // projected as they are, not relative to the mean, so lo and hi are measured from the
            // origin.
            const float y = axes(0, k) * p[0] + axes(1, k) * p[1] + axes(2, k) * p[2];
            if (i == 0) {
                lo[k] = y;
                hi[k] = y;
            } else {
                lo[k] = std::min(lo[k], y);
                hi[k] = std::max(hi[k], y);
            }
        }
    }
    // The centre lies midway between the extremes, not at the mean, so unevenly spread points
    // still get a tight box.
    const NdArray<float, 3> mid{(lo[0] + hi[0]) * 0.5f, (lo[1] + hi[1]) * 0.5f, (lo[2] + hi[2]) * 0.5f};
    for (int r = 0; r < 3; ++r) {
        // The rotation is filled from the rows of axes, and the centre is turned back from axis
        // coordinates to the points' frame. The small constant keeps the half extents above zero
        // for flat or single-point sets: lo = -1 and hi = 3 give a midpoint of 1 and a half extent
        // of about 2.0000012.
        box.transform.rotation[r] = {axes(r, 0), axes(r, 1), axes(r, 2), 0.0f};
        box.transform.translation[r] = axes(r, 0) * mid[0] + axes(r, 1) * mid[1] + axes(r, 2) * mid[2];
        box.halfExtents[r] = (hi[r] - lo[r]) * 0.5f + 1.1920929e-6f;
    }
    box.transform.translation[3] = 1.0f;
    box.halfExtents[3] = 0.0f;
    return box;
}

} // namespace

Aabb CalcAabb(Span<const NdArray<float, 3>> points) {
    return BoxOfPoints(points.size(), [&](size_t i) { return points[i]; });
}

Aabb CalcAabbWithDisplacements(Span<const NdArray<float, 3>> coordinates, Span<const NdArray<float, 3>> displacements) {
    TARVO_ASSERT(coordinates.size() == displacements.size());
    return BoxOfPoints(coordinates.size(), [&](size_t i) { return Add3(coordinates[i], displacements[i]); });
}

// Every index must be valid for both spans. Minimum and maximum do not depend on order, so this
// code gives the same box for unsorted or repeated indices; an empty index list gives the default
// box.
Aabb CalcAabbWithSortedIndices(Span<const NdArray<float, 3>> coordinates, Span<const NdArray<float, 3>> displacements,
                               Span<const int> indices) {
    TARVO_ASSERT(coordinates.size() == displacements.size());
    return BoxOfPoints(indices.size(), [&](size_t i) {
        const size_t k = static_cast<size_t>(indices[i]);
        return Add3(coordinates[k], displacements[k]);
    });
}

Obb CalcObb(Span<const NdArray<float, 3>> points) {
    return ObbOfPoints(points.size(), [&](size_t i) { return points[i]; });
}

// Only the first three lanes of each point are used.
Obb CalcObb(Span<const Simd<float, 4>> points) {
    return ObbOfPoints(points.size(), [&](size_t i) {
        return NdArray<float, 3>{points[i][0], points[i][1], points[i][2]};
    });
}

// Linear scan over all triangles. Returns -1 when there are none, or when no distance compares
// below infinity.
int ClosestFacePointTriangularMesh(const NdArray<float, 3>& point, Span<const NdArray<float, 3>> coordinates,
                                   Span<const NdArray<int, 3>> triangles) {
    const auto four = [](const NdArray<float, 3>& x) { return Simd<float, 4>{x[0], x[1], x[2], 0.0f}; };
    const Simd<float, 4> p = four(point);
    float best = std::numeric_limits<float>::infinity();
    int bestIndex = -1;
    for (size_t f = 0; f < triangles.size(); ++f) {
        const NdArray<int, 3>& t = triangles[f];
        const float d = std::sqrt(PointTriangleDistanceSqr(p, four(coordinates[static_cast<size_t>(t[0])]),
                                                           four(coordinates[static_cast<size_t>(t[1])]),
                                                           four(coordinates[static_cast<size_t>(t[2])]))[0]);
        // The strict comparison keeps the lowest index among equal distances. The roots are
        // compared, so two squared distances that round to the same root count as equal too.
        if (d < best) {
            best = d;
            bestIndex = static_cast<int>(f);
        }
    }
    return bestIndex;
}

// The off-diagonal lanes are xy, xz, yz. Eigenvalues come out in decreasing order with a zero
// fourth lane, and column c of eigenvectors belongs to eigenvalue c. A null eigenvectors pointer
// asks for the values alone.
void SymmetricEigen3(const Simd<float, 4>& diagonal, const Simd<float, 4>& offDiagonal, Simd<float, 4>& eigenvalues,
                     NdArray<float, 3, 3>* eigenvectors) {
    const double xx = diagonal[0], yy = diagonal[1], zz = diagonal[2];
    const double xy = offDiagonal[0], xz = offDiagonal[1], yz = offDiagonal[2];
    const double scale =
        (std::fabs(xx) + std::fabs(yy) + std::fabs(zz) + std::fabs(xy) + std::fabs(xz) + std::fabs(yz)) / 6.0;
    constexpr double kNegligible = 1.1920928955078125e-07; // 2^-23
    // A zero matrix has no scale to divide by and is handled here. The general path can then rely
    // on an off-diagonal term that is not negligible, which keeps p below from being zero.
    const bool diagonalOnly =
        !(scale > 0.0) || (std::fabs(xy) / scale <= kNegligible && std::fabs(xz) / scale <= kNegligible &&
                           std::fabs(yz) / scale <= kNegligible);
    if (diagonalOnly) {
        // The coordinate axes, ordered by decreasing diagonal value (equal values keep x, y, z).
        int order[3] = {0, 1, 2};
        const float values[3] = {diagonal[0], diagonal[1], diagonal[2]};
        // A diagonal of (1, 3, 2) gives the order y, z, x and the eigenvalues 3, 2, 1. Some orders
        // are odd permutations, such as z, y, x for (1, 2, 3), and make the axes left-handed.
        std::stable_sort(order, order + 3, [&](int a, int b) { return values[a] > values[b]; });
        eigenvalues = {values[order[0]], values[order[1]], values[order[2]], 0.0f};
        if (eigenvectors != nullptr) {
            *eigenvectors = NdArray<float, 3, 3>{};
            for (int c = 0; c < 3; ++c) {
                (*eigenvectors)(order[c], c) = 1.0f;
            }
        }
        return;
    }

    // Work on the matrix divided by its mean magnitude, in double precision.
    const double m[3][3] = {{xx / scale, xy / scale, xz / scale},
                            {xy / scale, yy / scale, yz / scale},
                            {xz / scale, yz / scale, zz / scale}};
    // Trigonometric solution of the characteristic cubic: remove the mean q, divide by p, and read
    // the roots from an angle. For a diagonal of 2, 2, 2 with xy = 1, leaving out the scale, q =
    // 2, p = 0.577, r = 0 and phi = 30 degrees, which gives 3, 2 and 1.
    const double q = (m[0][0] + m[1][1] + m[2][2]) / 3.0;
    const double p1 = m[0][1] * m[0][1] + m[0][2] * m[0][2] + m[1][2] * m[1][2];
    const double p2 =
        (m[0][0] - q) * (m[0][0] - q) + (m[1][1] - q) * (m[1][1] - q) + (m[2][2] - q) * (m[2][2] - q) + 2.0 * p1;
    const double p = std::sqrt(p2 / 6.0);
    double b[3][3];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            b[i][j] = (m[i][j] - (i == j ? q : 0.0)) / p;
        }
    }
    const double detB = b[0][0] * (b[1][1] * b[2][2] - b[1][2] * b[2][1]) -
                        b[0][1] * (b[1][0] * b[2][2] - b[1][2] * b[2][0]) +
                        b[0][2] * (b[1][0] * b[2][1] - b[1][1] * b[2][0]);
    // Rounding can push the half determinant slightly past 1 in magnitude, where acos would return
    // NaN.
    const double r = std::clamp(detB / 2.0, -1.0, 1.0);
    const double phi = std::acos(r) / 3.0;
    constexpr double kTwoPiOverThree = 2.0943951023931954923;
    // phi lies between 0 and 60 degrees, so l0 is the largest root and l2 the smallest. The middle
    // one follows from the trace, which is 3q.
    const double l0 = q + 2.0 * p * std::cos(phi);
    const double l2 = q + 2.0 * p * std::cos(phi + kTwoPiOverThree);
    const double l1 = 3.0 * q - l0 - l2;
    eigenvalues = {static_cast<float>(l0 * scale), static_cast<float>(l1 * scale), static_cast<float>(l2 * scale),
                   0.0f};
    if (eigenvectors == nullptr) {
        return;
    }

    // The eigenvector of the better separated extreme eigenvalue from cross products; the other
    // two from the exact 2x2 problem in the plane orthogonal to it.
    const bool firstIsolated = (l0 - l1) >= (l1 - l2);
    // The three roots are not all equal here, so the wider gap is above zero and the eigenvalue
    // beyond it is a simple one, which is what EigenvectorOf needs. Dividing by scale has left the
    // eigenvectors unchanged.
    const D3 isolated = EigenvectorOf(m, firstIsolated ? l0 : l2);
    const D3 u = Orthogonal(isolated);
    const D3 w = CrossD(isolated, u);
    const double a = DotD(u, Apply(m, u));
    const double c = DotD(w, Apply(m, w));
    const double bb = DotD(u, Apply(m, w));
    // Rotation angle that diagonalises [[a, bb], [bb, c]]; e1 belongs to the larger value.
    const double theta = 0.5 * std::atan2(2.0 * bb, a - c);
    // Equals u cos(theta) + w sin(theta). With a = c and bb = 1 the angle is 45 degrees and e1
    // lies midway between u and w.
    const D3 e1 = SubD(ScaleD(u, std::cos(theta)), ScaleD(w, -std::sin(theta)));
    D3 e2 = CrossD(isolated, e1);
    D3 columns[3];
    // The columns follow the order of the eigenvalues, so the isolated vector goes first or last.
    // Both arrangements are right-handed because e2 is isolated x e1.
    if (firstIsolated) {
        columns[0] = isolated;
        columns[1] = e1;
        columns[2] = e2;
    } else {
        columns[0] = e1;
        columns[1] = e2;
        columns[2] = isolated;
    }
    for (int col = 0; col < 3; ++col) {
        const double length = std::sqrt(DotD(columns[col], columns[col]));
        for (int row = 0; row < 3; ++row) {
            (*eigenvectors)(row, col) = static_cast<float>(columns[col][row] / length);
        }
    }
}

} // namespace tarvo
