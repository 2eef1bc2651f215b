#include "tarvo_core/elements/shell_work.h"

#include <algorithm>
#include <cstdint>

#include "tarvo_core/utils/simd.h"

#include "elements/lane_duals.h"
#include "elements/lane_vectors.h"

namespace tarvo::fem {
namespace {

// 2^-126: the floor of the metric determinant and of every normal's length.
constexpr float kFloor = 1.17549435e-38f;
// 2^-23: the floor of the projected stresses and of the Cholesky pivots of the projection.
constexpr float kTau = 1.1920929e-07f;
// 2^-46: below this share of the larger squared diagonal entry an eigenvector is taken as (1, 0).
constexpr float kEigenvectorCutoff = 1.4210855e-14f;

// (a, b, o) of the ghost of slot 3 + j: X_ghost = X_a + X_b - X_o.
constexpr int kGhostSlots[3][3] = {{1, 2, 0}, {2, 0, 1}, {0, 1, 2}};

using namespace lanes;
template <typename V> using Mask = SimdMask<V::kNumLanes>;
template <typename V> using Points = NdArray<Vec<V>, 6>;

// A symmetric 2 x 2 matrix (entries 11, 12 = 21, 22) per lane.
template <typename V> struct Sym2 { V a11{}, a12{}, a22{}; };

// ---- gathering

// Which of slots 3, 4, 5 lack a neighbour, per lane; lanes past the batch's elements repeat its
// last element.
template <size_t N, typename V> NdArray<Mask<V>, 3> MissingSlots(const NdArray<int, 6, N>& stencil) {
    NdArray<Mask<V>, 3> missing{};
    for (size_t lane = 0; lane < V::kNumLanes; ++lane) {
        const size_t element = std::min(lane, N - 1);
        for (int j = 0; j < 3; ++j) {
            missing[j][lane] = stencil(3 + j, element) < 0 ? -1 : 0;
        }
    }
    return missing;
}

template <size_t N, typename V>
Points<V> GatherRestPositions(const NdArray<int, 6, N>& stencil, Span<const NdArray<float, 3>> restPositions) {
    Points<V> rest{};
    for (size_t lane = 0; lane < V::kNumLanes; ++lane) {
        const size_t element = std::min(lane, N - 1);
        for (int k = 0; k < 6; ++k) {
            const int node = stencil(k, element);
            if (node < 0) {
                continue;
            }
            const NdArray<float, 3>& x = restPositions[static_cast<size_t>(node)];
            for (int c = 0; c < 3; ++c) {
                rest[k][c][lane] = x[c];
            }
        }
    }
    return rest;
}

template <typename V> Points<V> Displaced(const Points<V>& rest, const NdArray<V, 18>& u) {
    Points<V> p;
    for (int k = 0; k < 6; ++k) {
        for (int c = 0; c < 3; ++c) {
            p[k][c] = rest[k][c] + u[3 * k + c];
        }
    }
    return p;
}

// Step 1: the ghost of every missing slot, so that the ghost triangle is coplanar with the element.
template <typename V> void PlaceGhosts(Points<V>& q, const NdArray<Mask<V>, 3>& missing) {
    for (int j = 0; j < 3; ++j) {
        const int* s = kGhostSlots[j];
        const Vec<V> ghost = Sub(Add(q[s[0]], q[s[1]]), q[s[2]]);
        for (int c = 0; c < 3; ++c) {
            q[3 + j][c] = Select(missing[j], ghost[c], q[3 + j][c]);
        }
    }
}

// ---- second fundamental form

// The forward quantities of one configuration, kept for its derivative. Normals in the order
// face, across edge (1, 2), across (2, 0), across (0, 1).
template <typename V> struct SecondFundamentalForm {
    NdArray<Vec<V>, 6> edges;
    NdArray<Vec<V>, 4> unitNormals;
    NdArray<V, 4> lengths;
    NdArray<Vec<V>, 3> midEdge;
    NdArray<V, 3> midEdgeSquared;
    NdArray<Vec<V>, 3> scaled;
    Sym2<V> value;
};

// E0 = q1 - q0, E1 = q2 - q1, E2 = q0 - q2, E3 = q3 - q1, E4 = q4 - q2, E5 = q5 - q0.
template <typename V> NdArray<Vec<V>, 6> Edges(const Points<V>& q) {
    return {Sub(q[1], q[0]), Sub(q[2], q[1]), Sub(q[0], q[2]), Sub(q[3], q[1]), Sub(q[4], q[2]), Sub(q[5], q[0])};
}

template <typename V> void ComputeShellSecondFundamentalForm(const Points<V>& q, SecondFundamentalForm<V>& f) {
    f.edges = Edges(q);
    const auto& E = f.edges;
    // Each neighbour runs along the shared edge against the face, so all four normals of a
    // consistently oriented mesh lie on one side.
    const NdArray<Vec<V>, 4> normals = {Cross(E[2], E[0]), Cross(E[3], E[1]), Cross(E[4], E[2]), Cross(E[5], E[0])};
    for (int i = 0; i < 4; ++i) {
        f.lengths[i] = Sqrt(Dot(normals[i], normals[i]));
        f.unitNormals[i] = Scale(normals[i], Splat<V>(1.0f) / (f.lengths[i] + kFloor));
    }
    for (int k = 0; k < 3; ++k) {
        f.midEdge[k] = Scale(Add(f.unitNormals[0], f.unitNormals[k + 1]), Splat<V>(0.5f));
        f.midEdgeSquared[k] = Dot(f.midEdge[k], f.midEdge[k]) + kFloor;
        // 1 / |m|^2, not 1 / |m|: the projection on the face normal stays 1 and the tangential
        // part is tan of half the dihedral angle.
        f.scaled[k] = Scale(f.midEdge[k], Splat<V>(1.0f) / f.midEdgeSquared[k]);
    }
    const auto& w = f.scaled;
    f.value.a11 = 2.0f * Dot(E[0], Sub(w[1], w[0]));
    f.value.a12 = 2.0f * Dot(E[2], w[0]);
    f.value.a22 = -2.0f * Dot(E[2], Sub(w[2], w[0]));
}

// The derivative of II11, II12 (= II21) and II22 with respect to the six slot positions, from the
// forward quantities: per entry, the adjoint of the scaled normals, the mid-edge normals, the unit
// and raw normals and the edge vectors, then the edges' definitions.
template <typename V>
void ComputeShellSecondFundamentalFormJacobian(const SecondFundamentalForm<V>& f,
                                               NdArray<NdArray<V, 18>, 3>& jacobian) {
    const auto& E = f.edges;
    const auto& w = f.scaled;
    const Vec<V> zero{};
    for (int row = 0; row < 3; ++row) {
        NdArray<Vec<V>, 6> gE{};
        NdArray<Vec<V>, 3> gw{};
        if (row == 0) {
            gE[0] = Scale(Sub(w[1], w[0]), Splat<V>(2.0f));
            gw[1] = Scale(E[0], Splat<V>(2.0f));
            gw[0] = Scale(E[0], Splat<V>(-2.0f));
        } else if (row == 1) {
            gE[2] = Scale(w[0], Splat<V>(2.0f));
            gw[0] = Scale(E[2], Splat<V>(2.0f));
        } else {
            gE[2] = Scale(Sub(w[2], w[0]), Splat<V>(-2.0f));
            gw[2] = Scale(E[2], Splat<V>(-2.0f));
            gw[0] = Scale(E[2], Splat<V>(2.0f));
        }
        NdArray<Vec<V>, 4> gUnit = {zero, zero, zero, zero};
        for (int k = 0; k < 3; ++k) {
            if (row == 1 && k != 0) {
                continue;
            }
            if (row == 0 && k == 2) {
                continue;
            }
            // w = m / q, q = m.m + floor.
            const V invQ = Splat<V>(1.0f) / f.midEdgeSquared[k];
            const V along = 2.0f * Dot(f.midEdge[k], gw[k]) * invQ * invQ;
            const Vec<V> gm = Sub(Scale(gw[k], invQ), Scale(f.midEdge[k], along));
            const Vec<V> half = Scale(gm, Splat<V>(0.5f));
            gUnit[0] = Add(gUnit[0], half);
            gUnit[k + 1] = Add(gUnit[k + 1], half);
        }
        // n^ = n / (s + floor): the adjoint of n is g / d - n^ (n^.g) / s, written over s d so that a
        // collapsed triangle (s = 0) passes nothing on.
        NdArray<Vec<V>, 4> gRaw;
        for (int i = 0; i < 4; ++i) {
            const V s = f.lengths[i];
            const V d = s + kFloor;
            const V inv = Splat<V>(1.0f) / (s * d + kFloor);
            const V along = Dot(f.unitNormals[i], gUnit[i]) * d;
            gRaw[i] = Scale(Sub(Scale(gUnit[i], s), Scale(f.unitNormals[i], along)), inv);
        }
        // n_f = E2 x E0, n_3 = E3 x E1, n_4 = E4 x E2, n_5 = E5 x E0; for n = a x b the adjoint
        // g gives b x g to a and g x a to b.
        gE[2] = Add(gE[2], Cross(E[0], gRaw[0]));
        gE[0] = Add(gE[0], Cross(gRaw[0], E[2]));
        gE[3] = Add(gE[3], Cross(E[1], gRaw[1]));
        gE[1] = Add(gE[1], Cross(gRaw[1], E[3]));
        gE[4] = Add(gE[4], Cross(E[2], gRaw[2]));
        gE[2] = Add(gE[2], Cross(gRaw[2], E[4]));
        gE[5] = Add(gE[5], Cross(E[0], gRaw[3]));
        gE[0] = Add(gE[0], Cross(gRaw[3], E[5]));
        const NdArray<Vec<V>, 6> slots = {Sub(Add(gE[2], Scale(gE[0], Splat<V>(-1.0f))), gE[5]),
                                          Sub(Sub(gE[0], gE[1]), gE[3]),
                                          Sub(Sub(gE[1], gE[2]), gE[4]),
                                          gE[3],
                                          gE[4],
                                          gE[5]};
        for (int k = 0; k < 6; ++k) {
            for (int c = 0; c < 3; ++c) {
                jacobian[row][3 * k + c] = slots[k][c];
            }
        }
    }
}

// Steps 9 and 10: a ghost's derivative goes to its defining nodes with +1, +1 and -1; the missing
// slot keeps nothing.
template <typename V> void FoldGhosts(NdArray<V, 18>& v, const NdArray<Mask<V>, 3>& missing) {
    for (int j = 0; j < 3; ++j) {
        const int* s = kGhostSlots[j];
        const int k = 3 + j;
        for (int c = 0; c < 3; ++c) {
            const V g = Select(missing[j], v[3 * k + c], V{});
            v[3 * s[0] + c] = v[3 * s[0] + c] + g;
            v[3 * s[1] + c] = v[3 * s[1] + c] + g;
            v[3 * s[2] + c] = v[3 * s[2] + c] - g;
            v[3 * k + c] = Select(missing[j], V{}, v[3 * k + c]);
        }
    }
}

// d J_r[i] / d u_j for the three rows of the folded Jacobian of II along displacement slot j
// (columns of a missing slot stay zero: its ghost follows the other nodes).
template <typename V>
void SecondFundamentalFormJacobianDerivative(const Points<V>& rest, const NdArray<V, 18>& displacements,
                                             const NdArray<Mask<V>, 3>& missing, bool anyMissing, int slot,
                                             NdArray<NdArray<V, 18>, 3>& out) {
    using D = Dual<V>;
    Points<D> q;
    for (int k = 0; k < 6; ++k) {
        for (int c = 0; c < 3; ++c) {
            const int i = 3 * k + c;
            q[k][c] = {rest[k][c] + displacements[i], i == slot ? Splat<V>(1.0f) : V{}};
        }
    }
    if (anyMissing) {
        PlaceGhosts(q, missing);
    }
    SecondFundamentalForm<D> form;
    ComputeShellSecondFundamentalForm(q, form);
    NdArray<NdArray<D, 18>, 3> jacobian;
    ComputeShellSecondFundamentalFormJacobian(form, jacobian);
    for (int row = 0; row < 3; ++row) {
        for (int i = 0; i < 18; ++i) {
            out[row][i] = jacobian[row][i].d;
        }
        if (anyMissing) {
            FoldGhosts(out[row], missing);
        }
    }
}

// ---- membrane

template <typename V> struct RestTriangle {
    Vec<V> e1, e2;
    V area;
    Sym2<V> inverseMetric;
};

template <typename V> RestTriangle<V> MakeRestTriangle(const Points<V>& rest) {
    RestTriangle<V> t;
    t.e1 = Sub(rest[1], rest[0]);
    t.e2 = Sub(rest[2], rest[0]);
    const V g11 = Dot(t.e1, t.e1);
    const V g12 = Dot(t.e1, t.e2);
    const V g22 = Dot(t.e2, t.e2);
    const V det = Max(g11 * g22 - g12 * g12, Splat<V>(kFloor));
    t.area = 0.5f * Sqrt(det);
    const V inv = Splat<V>(1.0f) / det;
    t.inverseMetric = {g22 * inv, -g12 * inv, g11 * inv};
    return t;
}

// Green strain on the edge basis from the displacement differences, so that nothing cancels.
template <typename V> Sym2<V> MembraneStrain(const RestTriangle<V>& t, const NdArray<V, 18>& u) {
    Vec<V> f1, f2;
    for (int c = 0; c < 3; ++c) {
        f1[c] = u[3 + c] - u[c];
        f2[c] = u[6 + c] - u[c];
    }
    Sym2<V> eps;
    eps.a11 = Dot(f1, Add(t.e1, Scale(f1, Splat<V>(0.5f))));
    eps.a22 = Dot(f2, Add(t.e2, Scale(f2, Splat<V>(0.5f))));
    eps.a12 = 0.5f * ((Dot(t.e1, f2) + Dot(t.e2, f1)) + Dot(f1, f2));
    return eps;
}

// The mixed tensor Gi X, not symmetric in general.
template <typename V> struct Mixed { V m11, m12, m21, m22; };
template <typename V> [[gnu::always_inline]] inline Mixed<V> MixedTensor(const Sym2<V>& gi, const Sym2<V>& x) {
    return {gi.a11 * x.a11 + gi.a12 * x.a12, gi.a11 * x.a12 + gi.a12 * x.a22, gi.a12 * x.a11 + gi.a22 * x.a12,
            gi.a12 * x.a12 + gi.a22 * x.a22};
}
template <typename V> [[gnu::always_inline]] inline V Trace(const Mixed<V>& m) {
    return m.m11 + m.m22;
}
template <typename V> [[gnu::always_inline]] inline V TraceOfSquare(const Mixed<V>& m) {
    return m.m11 * m.m11 + 2.0f * m.m12 * m.m21 + m.m22 * m.m22;
}

// The derivative of A (first / 2 tr(Gi X)^2 + second / 2 tr(Gi X Gi X)) with respect to the four
// entries of X: A (first tr(M) Gi + second Gi X Gi).
template <typename V> Sym2<V> Stress(const V& area, const Sym2<V>& gi, const Mixed<V>& m, float first, float second) {
    const V tr = Trace(m);
    Sym2<V> s;
    s.a11 = area * (first * tr * gi.a11 + second * (m.m11 * gi.a11 + m.m12 * gi.a12));
    s.a12 = area * (first * tr * gi.a12 + second * (m.m11 * gi.a12 + m.m12 * gi.a22));
    s.a22 = area * (first * tr * gi.a22 + second * (m.m21 * gi.a12 + m.m22 * gi.a22));
    return s;
}

// The 3 x 3 form over (11, 12 and 21 together, 22) of
// C_ijkl = A (first Gi_ij Gi_kl + second (Gi_ik Gi_jl + Gi_il Gi_jk)): the sums of its entries over
// the index pairs of each group, written out.
template <typename V> NdArray<V, 9> ReducedTangent(const V& area, const Sym2<V>& gi, float first, float second) {
    const V g11 = gi.a11, g12 = gi.a12, g22 = gi.a22;
    const float both = first + 2.0f * second;
    const V c1111 = both * g11 * g11;
    const V c1112 = 2.0f * both * g11 * g12;
    const V c1122 = first * g11 * g22 + 2.0f * second * g12 * g12;
    const V c1212 = 4.0f * (first * g12 * g12 + second * (g11 * g22 + g12 * g12));
    const V c1222 = 2.0f * both * g12 * g22;
    const V c2222 = both * g22 * g22;
    return {area * c1111, area * c1112, area * c1122, area * c1112, area * c1212,
            area * c1222, area * c1122, area * c1222, area * c2222};
}

// Step 12: the stress with its principal values relative to the rest metric raised to tau.
template <typename V>
Sym2<V> ProjectShellMembraneStress(const Sym2<V>& s, const Sym2<V>& gi, float pivotFloor, float eigenvalueFloor) {
    const V l11 = Sqrt(Max(gi.a11, Splat<V>(pivotFloor)));
    const V l21 = gi.a12 / l11;
    const V l22 = Sqrt(Max(gi.a22 - l21 * l21, Splat<V>(pivotFloor)));
    // S' = L^-1 S L^-T.
    const V t11 = s.a11 / l11;
    const V t12 = s.a12 / l11;
    const V t21 = (s.a12 - l21 * t11) / l22;
    const V t22 = (s.a22 - l21 * t12) / l22;
    const V p11 = t11 / l11;
    const V p12 = (t12 - l21 * p11) / l22;
    const V p22 = (t22 - l21 * (t21 / l11)) / l22;
    const V mean = 0.5f * (p11 + p22);
    const V half = 0.5f * (p11 - p22);
    const V r = Sqrt(Max(half * half + p12 * p12, V{}));
    const V upper = mean + r;
    const V lower = mean - r;
    const Mask<V> firstLarger = GreaterThan(p11, p22);
    V vx = Select(firstLarger, upper - p22, p12);
    V vy = Select(firstLarger, p12, upper - p11);
    const V lengthSquared = vx * vx + vy * vy;
    const Mask<V> tooShort = LessEqual(lengthSquared, kEigenvectorCutoff * Max(p11 * p11, p22 * p22));
    vx = Select(tooShort, Splat<V>(1.0f), vx);
    vy = Select(tooShort, V{}, vy);
    const V inv = Splat<V>(1.0f) / Max(Sqrt(vx * vx + vy * vy), Splat<V>(kFloor));
    vx = vx * inv;
    vy = vy * inv;
    const V raiseUpper = Max(upper, Splat<V>(eigenvalueFloor)) - upper;
    const V raiseLower = Max(lower, Splat<V>(eigenvalueFloor)) - lower;
    // v- = (-vy, vx).
    const V q11 = p11 + raiseUpper * vx * vx + raiseLower * vy * vy;
    const V q12 = p12 + raiseUpper * vx * vy - raiseLower * vx * vy;
    const V q22 = p22 + raiseUpper * vy * vy + raiseLower * vx * vx;
    // L S'' L^T with L = [[l11, 0], [l21, l22]].
    Sym2<V> out;
    out.a11 = l11 * l11 * q11;
    out.a12 = l11 * (l21 * q11 + l22 * q12);
    out.a22 = l21 * (l21 * q11 + l22 * q12) + l22 * (l21 * q12 + l22 * q22);
    return out;
}

// H += sum over p, q of c_pq a_p b_q^T, over the first n entries of the vectors.
template <typename V, int K>
void AddReducedProducts(NdArray<V, K * K>& h, const NdArray<V, 9>& c, const NdArray<NdArray<V, K>, 3>& vectors, int n) {
    for (int q = 0; q < 3; ++q) {
        NdArray<V, K> weighted{};
        for (int p = 0; p < 3; ++p) {
            for (int i = 0; i < n; ++i) {
                weighted[i] = weighted[i] + c[3 * p + q] * vectors[p][i];
            }
        }
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n; ++j) {
                h[K * i + j] = h[K * i + j] + weighted[i] * vectors[q][j];
            }
        }
    }
}

// The 18 x 18 sum base + sum_pq c_pq v_p v_q^T with base the 9 x 9 matrix in the upper left and
// zeros elsewhere, written over the diagonal and upper 3 x 3 blocks of h (formed in the order
// AddReducedProducts adds them onto such a base, without clearing h first); the lower blocks are
// left as they were: the kernel takes them as the transposes of the upper ones.
template <typename V>
void AssignReducedProductsOnBase(NdArray<V, 324>& h, const NdArray<V, 81>& base, const NdArray<V, 9>& c,
                                 const NdArray<NdArray<V, 18>, 3>& vectors) {
    for (int q = 0; q < 3; ++q) {
        NdArray<V, 18> weighted{};
        for (int p = 0; p < 3; ++p) {
            for (int i = 0; i < 18; ++i) {
                weighted[i] = weighted[i] + c[3 * p + q] * vectors[p][i];
            }
        }
        if (q > 0) {
            for (int i = 0; i < 18; ++i) {
                for (int j = 3 * (i / 3); j < 18; ++j) {
                    h[18 * i + j] = h[18 * i + j] + weighted[i] * vectors[q][j];
                }
            }
            continue;
        }
        for (int i = 0; i < 18; ++i) {
            for (int j = 3 * (i / 3); j < 18; ++j) {
                const V start = i < 9 && j < 9 ? base[9 * i + j] : V{};
                h[18 * i + j] = start + weighted[i] * vectors[0][j];
            }
        }
    }
}

// Room for lane values that the code writes before it reads: no clearing on construction.
template <typename T> union Unset {
    Unset() {}
    T value;
};

template <size_t N, typename V, typename D>
bool ShellWorkLanes(const NdArray<int, 6, N>& stencil, Span<const NdArray<float, 3>> restPositions,
                    const NdArray<V, 18>& displacements, D* energy, NdArray<V, 18>* gradient, NdArray<V, 324>* hessian,
                    float membraneLambda, float membraneMu, float bendingAlpha, float bendingBeta, bool projectPsd,
                    float dampingRatio, const NdArray<V, 18>* stageStartDisplacements, bool exactBending,
                    bool hessianWrittenOver) {
    if (energy == nullptr && gradient == nullptr && hessian == nullptr) {
        return true;
    }
    const NdArray<Mask<V>, 3> missing = MissingSlots<N, V>(stencil);
    const bool anyMissing =
        AnyLane(MaskOr(MaskOr(missing[0], missing[1]), missing[2]), BatchTypes<N>::kNumElementLanes);

    // 1. Positions, ghosts included.
    Points<V> rest = GatherRestPositions<N, V>(stencil, restPositions);
    Points<V> current = Displaced(rest, displacements);
    if (anyMissing) {
        PlaceGhosts(rest, missing);
        PlaceGhosts(current, missing);
    }
    // 2.
    const RestTriangle<V> triangle = MakeRestTriangle(rest);
    const Sym2<V>& gi = triangle.inverseMetric;
    // 3.-5. Strains; the deformed II carries its derivative when the gradient or Hessian is wanted.
    Sym2<V> eps = MembraneStrain(triangle, displacements);
    SecondFundamentalForm<V> restForm, currentForm;
    ComputeShellSecondFundamentalForm(rest, restForm);
    ComputeShellSecondFundamentalForm(current, currentForm);
    Sym2<V> kappa{currentForm.value.a11 - restForm.value.a11, currentForm.value.a12 - restForm.value.a12,
                  currentForm.value.a22 - restForm.value.a22};
    // 6. Damping against the stage start.
    const bool damped = dampingRatio > 0.0f && stageStartDisplacements != nullptr;
    const float scale = damped ? 1.0f + dampingRatio : 1.0f;
    if (damped) {
        const float share = dampingRatio / (1.0f + dampingRatio);
        Points<V> start = Displaced(rest, *stageStartDisplacements);
        if (anyMissing) {
            PlaceGhosts(start, missing);
        }
        const Sym2<V> eps0 = MembraneStrain(triangle, *stageStartDisplacements);
        SecondFundamentalForm<V> startForm;
        ComputeShellSecondFundamentalForm(start, startForm);
        eps.a11 = eps.a11 - share * eps0.a11;
        eps.a12 = eps.a12 - share * eps0.a12;
        eps.a22 = eps.a22 - share * eps0.a22;
        kappa.a11 = kappa.a11 - share * (startForm.value.a11 - restForm.value.a11);
        kappa.a12 = kappa.a12 - share * (startForm.value.a12 - restForm.value.a12);
        kappa.a22 = kappa.a22 - share * (startForm.value.a22 - restForm.value.a22);
    }
    const float lambda = scale * membraneLambda;
    const float mu = scale * membraneMu;
    const float alpha = scale * bendingAlpha;
    const float beta = scale * bendingBeta;
    const Mixed<V> m = MixedTensor(gi, eps);
    const Mixed<V> b = MixedTensor(gi, kappa);

    // 7. The four terms in single precision, summed and weighted by the area in double.
    if (energy != nullptr) {
        const V t1 = 0.5f * lambda * Trace(m) * Trace(m);
        const V t2 = mu * TraceOfSquare(m);
        const V t3 = 0.5f * alpha * Trace(b) * Trace(b);
        const V t4 = 0.5f * beta * TraceOfSquare(b);
        for (size_t lane = 0; lane < V::kNumLanes; ++lane) {
            const double sum = (double(t1[lane]) + double(t2[lane])) + (double(t3[lane]) + double(t4[lane]));
            (*energy)[lane] += double(triangle.area[lane]) * sum;
        }
    }
    if (gradient == nullptr && hessian == nullptr) {
        return true;
    }

    // 8. Membrane stress; the bending counterpart with respect to the four entries of kappa.
    const Sym2<V> stress = Stress(triangle.area, gi, m, lambda, 2.0f * mu);
    const Sym2<V> moment = Stress(triangle.area, gi, b, alpha, beta);
    NdArray<NdArray<V, 18>, 3> bendJacobian;
    ComputeShellSecondFundamentalFormJacobian(currentForm, bendJacobian);
    if (anyMissing) {
        for (int row = 0; row < 3; ++row) {
            FoldGhosts(bendJacobian[row], missing);
        }
    }
    Vec<V> d1, d2;
    for (int c = 0; c < 3; ++c) {
        d1[c] = triangle.e1[c] + (displacements[3 + c] - displacements[c]);
        d2[c] = triangle.e2[c] + (displacements[6 + c] - displacements[c]);
    }

    // 9. Gradient.
    if (gradient != nullptr) {
        NdArray<V, 18>& g = *gradient;
        for (int c = 0; c < 3; ++c) {
            const V gd1 = stress.a11 * d1[c] + stress.a12 * d2[c];
            const V gd2 = stress.a12 * d1[c] + stress.a22 * d2[c];
            g[c] = g[c] - (gd1 + gd2);
            g[3 + c] = g[3 + c] + gd1;
            g[6 + c] = g[6 + c] + gd2;
        }
        const V twice12 = 2.0f * moment.a12;
        for (int i = 0; i < 18; ++i) {
            g[i] = g[i] +
                   (moment.a11 * bendJacobian[0][i] + twice12 * bendJacobian[1][i] + moment.a22 * bendJacobian[2][i]);
        }
    }
    if (hessian == nullptr) {
        return true;
    }

    // 10. Hessian: membrane material and geometric parts on slots 0 to 2, bending Gauss-Newton
    // (exact when asked and not projected).
    Unset<NdArray<V, 324>> hessianRoom;
    NdArray<V, 324>& h = hessianRoom.value;
    {
        // The derivative vectors of eps11, eps12, eps22 over the nine dofs of slots 0 to 2.
        NdArray<NdArray<V, 9>, 3> strainJacobian{};
        for (int c = 0; c < 3; ++c) {
            strainJacobian[0][3 + c] = d1[c];
            strainJacobian[0][c] = -d1[c];
            strainJacobian[2][6 + c] = d2[c];
            strainJacobian[2][c] = -d2[c];
            strainJacobian[1][3 + c] = 0.5f * d2[c];
            strainJacobian[1][6 + c] = 0.5f * d1[c];
            strainJacobian[1][c] = -0.5f * (d1[c] + d2[c]);
        }
        NdArray<V, 81> membrane{};
        AddReducedProducts<V, 9>(membrane, ReducedTangent(triangle.area, gi, lambda, mu), strainJacobian, 9);
        const Sym2<V> geometric = projectPsd ? ProjectShellMembraneStress(stress, gi, kTau, kTau) : stress;
        // D^T S D over the slots, D = [[-1, 1, 0], [-1, 0, 1]].
        const V s00 = geometric.a11 + 2.0f * geometric.a12 + geometric.a22;
        const V s01 = -(geometric.a11 + geometric.a12);
        const V s02 = -(geometric.a12 + geometric.a22);
        const V slotStress[3][3] = {
            {s00, s01, s02}, {s01, geometric.a11, geometric.a12}, {s02, geometric.a12, geometric.a22}};
        for (int s = 0; s < 3; ++s) {
            for (int t = 0; t < 3; ++t) {
                for (int c = 0; c < 3; ++c) {
                    membrane[9 * (3 * s + c) + 3 * t + c] = membrane[9 * (3 * s + c) + 3 * t + c] + slotStress[s][t];
                }
            }
        }
        AssignReducedProductsOnBase(h, membrane, ReducedTangent(triangle.area, gi, alpha, 0.5f * beta), bendJacobian);
    }
    if (exactBending && !projectPsd) {
        // The moments times the second derivatives of II: what the Gauss-Newton form leaves out,
        // and what keeps Newton from converging only linearly on a bent sheet.
        const V twice12 = 2.0f * moment.a12;
        NdArray<NdArray<NdArray<V, 18>, 3>, 18> columns;
        for (int j = 0; j < 18; ++j) {
            SecondFundamentalFormJacobianDerivative(rest, displacements, missing, anyMissing, j, columns[j]);
        }
        NdArray<V, 324> curvature;
        // A (nearly) collapsed normal overflows the second derivatives: such a lane keeps the
        // Gauss-Newton form.
        Mask<V> finite = Mask<V>::Splat(-1);
        const V largest = Splat<V>(3.4028235e38f);
        for (int i = 0; i < 18; ++i) {
            for (int j = i; j < 18; ++j) {
                const V ij = moment.a11 * columns[j][0][i] + twice12 * columns[j][1][i] + moment.a22 * columns[j][2][i];
                const V ji = moment.a11 * columns[i][0][j] + twice12 * columns[i][1][j] + moment.a22 * columns[i][2][j];
                const V value = 0.5f * (ij + ji);
                curvature[18 * i + j] = value;
                finite = MaskAnd(finite, LessEqual(Abs(value), largest));
            }
        }
        for (int i = 0; i < 18; ++i) {
            for (int j = i; j < 18; ++j) {
                const V value = Select(finite, curvature[18 * i + j], V{});
                h[18 * i + j] = h[18 * i + j] + value;
                // Only the diagonal blocks' lower halves are read; the lower blocks are not formed.
                if (j != i && j / 3 == i / 3) {
                    h[18 * j + i] = h[18 * j + i] + value;
                }
            }
        }
    }

    // 11. Upper and diagonal blocks added (onto zero when written over, which gives the bits of
    // an output that came zeroed), lower blocks the transposes of the updated upper ones.
    NdArray<V, 324>& out = *hessian;
    for (int a = 0; a < 6; ++a) {
        for (int bb = a; bb < 6; ++bb) {
            for (int i = 0; i < 3; ++i) {
                for (int j = 0; j < 3; ++j) {
                    const int index = 18 * (3 * a + i) + 3 * bb + j;
                    out[index] = (hessianWrittenOver ? V{} : out[index]) + h[index];
                }
            }
        }
    }
    for (int a = 0; a < 6; ++a) {
        for (int bb = a + 1; bb < 6; ++bb) {
            for (int i = 0; i < 3; ++i) {
                for (int j = 0; j < 3; ++j) {
                    out[18 * (3 * bb + j) + 3 * a + i] = out[18 * (3 * a + i) + 3 * bb + j];
                }
            }
        }
    }
    return true;
}

} // namespace

template <size_t N>
bool ShellWork(const NdArray<int, 6, N>& stencil, Span<const NdArray<float, 3>> restPositions,
               const ShellStencilDofs<N>& displacements, typename BatchTypes<N>::Double* energy,
               ShellStencilDofs<N>* gradient, ShellStencilHessian<N>* hessian, float membraneLambda, float membraneMu,
               float bendingAlpha, float bendingBeta, bool projectPsd, float dampingRatio,
               const ShellStencilDofs<N>* stageStartDisplacements, bool exactBending, bool hessianWrittenOver) {
    return ShellWorkLanes<N>(stencil, restPositions, displacements, energy, gradient, hessian, membraneLambda,
                             membraneMu, bendingAlpha, bendingBeta, projectPsd, dampingRatio, stageStartDisplacements,
                             exactBending, hessianWrittenOver);
}

template TARVO_CORE_API bool ShellWork<1>(const NdArray<int, 6, 1>&, Span<const NdArray<float, 3>>,
                                          const ShellStencilDofs<1>&, BatchTypes<1>::Double*, ShellStencilDofs<1>*,
                                          ShellStencilHessian<1>*, float, float, float, float, bool, float,
                                          const ShellStencilDofs<1>*, bool, bool);
template TARVO_CORE_API bool ShellWork<8>(const NdArray<int, 6, 8>&, Span<const NdArray<float, 3>>,
                                          const ShellStencilDofs<8>&, BatchTypes<8>::Double*, ShellStencilDofs<8>*,
                                          ShellStencilHessian<8>*, float, float, float, float, bool, float,
                                          const ShellStencilDofs<8>*, bool, bool);

NdArray<float, 4> ComputeShellSecondFundamentalForm(const NdArray<NdArray<float, 3>, 6>& points) {
    using V = BatchTypes<1>::Real;
    Points<V> q{};
    for (int k = 0; k < 6; ++k) {
        for (int c = 0; c < 3; ++c) {
            q[k][c] = V::Splat(points[k][c]);
        }
    }
    SecondFundamentalForm<V> form;
    ComputeShellSecondFundamentalForm(q, form);
    return {form.value.a11[0], form.value.a12[0], form.value.a12[0], form.value.a22[0]};
}

} // namespace tarvo::fem
