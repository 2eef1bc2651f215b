#include "tarvo_core/elements/rod_stress_kernels.h"

#include <algorithm>
#include <cstdint>

#include "tarvo_core/utils/simd.h"

#include "elements/lane_duals.h"
#include "elements/lane_vectors.h"

namespace tarvo {
namespace {

// 2^-126, the floor of every length and 1 + cosine denominator: keeps straight, folded and
// degenerate stencils finite.
constexpr float kTiny = 1.17549435e-38f;
// 2^-23, the floor of the stretching Hessian's stress term under projection.
constexpr float kProjectionFloor = 1.1920929e-07f;

using namespace lanes;
template <typename V> using LaneMask = SimdMask<V::kNumLanes>;

// The displacement of stencil node k (slots 4k to 4k + 2).
template <typename V> [[gnu::always_inline]] inline Vec<V> NodeDisplacement(const NdArray<V, 12>& dofs, int k) {
    return {dofs[4 * k], dofs[4 * k + 1], dofs[4 * k + 2]};
}

// Node b's current position relative to node a's: the rest edge plus the difference of the two
// displacements. Summed in world positions first, a stiff rod far from its rest place would read
// the rounding of those positions as strain, forces that can outweigh its own weight and hold a
// free rod's fall; this way an even translation strains it by nothing.
template <typename V>
[[gnu::always_inline]] inline Vec<V> RelativePosition(const Vec<V>& restA, const Vec<V>& restB,
                                                      const NdArray<V, 12>& dofs, int a, int b) {
    return Add(Sub(restB, restA), Sub(NodeDisplacement(dofs, b), NodeDisplacement(dofs, a)));
}

// The minimal rotation taking unit a onto unit b, applied to v.
template <typename V>
[[gnu::always_inline]] inline Vec<V> Transport(const Vec<V>& a, const Vec<V>& b, const Vec<V>& v) {
    const Vec<V> w = Cross(a, b);
    const V c = Dot(a, b);
    const V k = Dot(w, v) / Max(c + 1.0f, Splat<V>(kTiny));
    return Add(Add(Scale(v, c), Cross(w, v)), Scale(w, k));
}

// ---- lanes of a batch

// The node of each of the first `count` stencil slots, per lane. Lanes past the batch's elements
// (lanes 1 to 3 of a one-element batch) repeat its last element, so every gather stays valid.
template <size_t N, typename V>
NdArray<LaneMask<V>, 3> GatherStencilNodes(const NdArray<int, N>& elementIndices, Span<const int> stencilDofs,
                                           int count) {
    NdArray<LaneMask<V>, 3> nodes{};
    for (size_t lane = 0; lane < V::kNumLanes; ++lane) {
        const size_t element = static_cast<size_t>(elementIndices[std::min(lane, N - 1)]);
        for (int k = 0; k < count; ++k) {
            nodes[k][lane] = stencilDofs[12 * element + 4 * static_cast<size_t>(k)] / 4;
        }
    }
    return nodes;
}

// Lanes that carry an element and whose first `count` stencil nodes are pairwise different.
template <size_t N, typename V> LaneMask<V> ActiveLanes(const NdArray<LaneMask<V>, 3>& nodes, int count) {
    LaneMask<V> active{};
    for (size_t lane = 0; lane < V::kNumLanes; ++lane) {
        bool distinct = lane < BatchTypes<N>::kNumElementLanes;
        for (int a = 0; a < count; ++a) {
            for (int b = a + 1; b < count; ++b) {
                distinct = distinct && nodes[a][lane] != nodes[b][lane];
            }
        }
        active[lane] = distinct ? -1 : 0;
    }
    return active;
}

// Entry index (clamped to the last entry) of every lane.
template <typename V> Vec<V> GatherPoints(Span<const NdArray<float, 3>> points, const LaneMask<V>& index) {
    Vec<V> out{};
    const int last = static_cast<int>(points.size()) - 1;
    for (size_t lane = 0; lane < V::kNumLanes; ++lane) {
        const NdArray<float, 3>& p = points[static_cast<size_t>(std::min(index[lane], last))];
        out[0][lane] = p[0];
        out[1][lane] = p[1];
        out[2][lane] = p[2];
    }
    return out;
}

// The first `count` stencil nodes of a batch, their rest positions and the active lanes.
template <typename V> struct BatchLanes {
    NdArray<LaneMask<V>, 3> nodes;
    NdArray<Vec<V>, 3> rest;
    LaneMask<V> active;
};

// False when the call has nothing to write: no output requested or no lane active.
template <size_t N, typename V>
bool GatherBatch(Span<const NdArray<float, 3>> restPositions, const NdArray<int, N>& elementIndices,
                 Span<const int> stencilDofs, int count, bool anyOutput, BatchLanes<V>& batch) {
    if (!anyOutput) {
        return false;
    }
    batch.nodes = GatherStencilNodes<N, V>(elementIndices, stencilDofs, count);
    batch.active = ActiveLanes<N, V>(batch.nodes, count);
    for (int k = 0; k < count; ++k) {
        batch.rest[k] = GatherPoints<V>(restPositions, batch.nodes[k]);
    }
    return AnyLane(batch.active);
}

// Each lane's single-precision energy, added as a double.
template <typename D, typename V> void AddEnergy(D& out, const LaneMask<V>& active, const V& value) {
    const V masked = Select(active, value, V{});
    for (size_t lane = 0; lane < V::kNumLanes; ++lane) {
        out[lane] += static_cast<double>(masked[lane]);
    }
}

// ---- bending and twisting measures

// A stencil state: its edges and tangents, the bisector frame, the curvature binormal and the
// three measures, with what their derivatives reuse.
template <typename V> struct VertexState {
    V l0, l1;
    Vec<V> t0, t1, tb;
    // Vertex frame.
    Vec<V> m1, m2;
    // 1 + t0 . t1 (floored) and the curvature binormal 2 t0 x t1 / (1 + t0 . t1).
    V chi;
    Vec<V> binormal;
    // The current over the squared rest Voronoi length.
    V lengthScale;
    V k1, k2, q;
};

template <typename V>
VertexState<V> EvaluateVertex(const Vec<V>& y0, const Vec<V>& y1, const Vec<V>& y2, const Vec<V>& b0, const Vec<V>& b1,
                              const V& inverseVoronoiLengthSquared) {
    const V tiny = Splat<V>(kTiny);
    VertexState<V> s;
    const Vec<V> e0 = Sub(y1, y0);
    const Vec<V> e1 = Sub(y2, y1);
    s.l0 = Max(Length(e0), tiny);
    s.l1 = Max(Length(e1), tiny);
    s.t0 = Divide(e0, s.l0);
    s.t1 = Divide(e1, s.l1);
    const Vec<V> tangentSum = Add(s.t0, s.t1);
    s.tb = Divide(tangentSum, Length(tangentSum) + tiny);

    const Vec<V> p0 = Transport(s.t0, s.tb, b0);
    const Vec<V> p1 = Transport(s.t1, s.tb, b1);
    const Vec<V> axisSum = Add(p0, p1);
    s.m1 = Divide(axisSum, Length(axisSum) + tiny);
    const Vec<V> normal = Cross(s.tb, axisSum);
    s.m2 = Divide(normal, Length(normal) + tiny);

    s.chi = Max(Dot(s.t0, s.t1) + 1.0f, tiny);
    s.binormal = Divide(Scale(Cross(s.t0, s.t1), Splat<V>(2.0f)), s.chi);
    s.lengthScale = (s.l0 + s.l1) * 0.5f * inverseVoronoiLengthSquared;
    const Vec<V> curvature = Scale(s.binormal, s.lengthScale);
    s.k1 = Dot(curvature, s.m1);
    s.k2 = Dot(curvature, s.m2);

    const Vec<V> twistBinormal = Divide(Scale(Cross(p0, p1), Splat<V>(2.0f)), Max(Dot(p0, p1) + 1.0f, tiny));
    s.q = Dot(s.tb, twistBinormal);
    return s;
}

// The vertex of a stencil from its rest positions and displacements, placed relative to its
// middle node (the measures depend on the two edges only).
template <typename V>
VertexState<V> EvaluateVertexAt(const NdArray<Vec<V>, 3>& rest, const NdArray<V, 12>& dofs, const Vec<V>& b0,
                                const Vec<V>& b1, const V& inverseVoronoiLengthSquared) {
    const V zero = Splat<V>(0.0f);
    return EvaluateVertex(RelativePosition(rest[1], rest[0], dofs, 1, 0), Vec<V>{zero, zero, zero},
                          RelativePosition(rest[1], rest[2], dofs, 1, 2), b0, b1, inverseVoronoiLengthSquared);
}

// d k / d e for a material curvature k = c . m (m = m1 or m2, binormalAlongAxis = binormal . m),
// without the term of the vertex frame's turn about the bisector.
template <typename V>
[[gnu::always_inline]] inline Vec<V>
CurvatureEdgeDerivative(const Vec<V>& crossTerm, const VertexState<V>& s, const Vec<V>& tangent, const V& edgeLength,
                        const V& binormalAlongAxis, const V& inverseVoronoiLengthSquared) {
    const Vec<V> numerator = Sub(crossTerm, Scale(Add(s.t0, s.t1), binormalAlongAxis));
    // Divided by chi first: a folded stencil has chi at the floor and a zero numerator.
    const Vec<V> fromBinormal = Scale(Divide(numerator, s.chi), s.lengthScale / edgeLength);
    return Add(fromBinormal, Scale(tangent, binormalAlongAxis * 0.5f * inverseVoronoiLengthSquared));
}

// First derivatives of (k1, k2, q) over the eleven stencil slots (slot 11 stays zero), with the
// frame axes carried along with their edges and slots 3 and 7 turning them about their edges.
// The vertex frame turns about the bisector by the mean of the carried axes' turns, which gives
// the material curvatures their twist terms; the twist angle changes by the increment difference
// plus the holonomy binormal . (dt0 + dt1) / 2.
template <typename V>
NdArray<NdArray<V, 12>, 3> MeasureGradients(const VertexState<V>& s, const V& inverseVoronoiLengthSquared) {
    const Vec<V> edgeTurn = Divide(Cross(s.t0, s.tb), Max(Dot(s.t0, s.tb) + 1.0f, Splat<V>(kTiny)));
    const V half0 = Splat<V>(0.5f) / s.l0;
    const V half1 = Splat<V>(0.5f) / s.l1;
    const V two = Splat<V>(2.0f);

    Vec<V> de0[3];
    Vec<V> de1[3];
    V dTheta0[3];
    V dTheta1[3];
    // Material curvature m along the vertex axis: the binormal's change, and the vertex frame's turn
    // about the bisector, which trades curvature with the other axis (turn = -k2 for k1, k1 for k2).
    const auto curvature = [&](int m, const Vec<V>& axis, const V& turn) {
        const V along = Dot(s.binormal, axis);
        de0[m] = Add(
            CurvatureEdgeDerivative(Scale(Cross(s.t1, axis), two), s, s.t0, s.l0, along, inverseVoronoiLengthSquared),
            Scale(edgeTurn, turn * half0));
        de1[m] = Sub(
            CurvatureEdgeDerivative(Scale(Cross(s.t0, axis), -two), s, s.t1, s.l1, along, inverseVoronoiLengthSquared),
            Scale(edgeTurn, turn * half1));
        dTheta0[m] = turn * -0.5f;
        dTheta1[m] = dTheta0[m];
    };
    curvature(0, s.m1, -s.k2);
    curvature(1, s.m2, s.k1);
    // q = 2 tan(phi / 2): dq = (1 + q^2 / 4) dphi.
    const V twistRate = s.q * s.q * 0.25f + 1.0f;
    de0[2] = Scale(s.binormal, twistRate * half0);
    de1[2] = Scale(s.binormal, twistRate * half1);
    dTheta0[2] = -twistRate;
    dTheta1[2] = twistRate;

    NdArray<NdArray<V, 12>, 3> g{};
    for (int m = 0; m < 3; ++m) {
        for (int c = 0; c < 3; ++c) {
            g[m][c] = -de0[m][c];
            g[m][4 + c] = de0[m][c] - de1[m][c];
            g[m][8 + c] = de1[m][c];
        }
        g[m][3] = dTheta0[m];
        g[m][7] = dTheta1[m];
    }
    return g;
}

// The derivatives of the three measure gradients along stencil slot `slot` (slots 3 and 7 turn
// their edge's axis, the others move a node and carry both axes with their edges by the minimal
// rotation, as a pose update does): out[m][i] is d g_m[i] / d slot. The gradients are the ones of
// the chart at the evaluated pose, so the matrix is the Hessian plus the antisymmetric holonomy of
// the carried axes; its symmetric part is the Hessian of the energy along pose updates.
template <typename V>
void MeasureGradientDerivatives(const NdArray<Vec<V>, 3>& rest, const NdArray<V, 12>& dofs, const Vec<V>& b0,
                                const Vec<V>& b1, const V& inverseVoronoiLengthSquared, int slot,
                                NdArray<NdArray<V, 12>, 3>& out) {
    using D = Dual<V>;
    NdArray<D, 12> dualDofs{};
    for (int k = 0; k < 12; ++k) {
        dualDofs[k] = {dofs[k], k == slot ? Splat<V>(1.0f) : V{}};
    }
    NdArray<Vec<D>, 3> dualRest;
    for (int k = 0; k < 3; ++k) {
        for (int c = 0; c < 3; ++c) {
            dualRest[k][c] = Constant(rest[k][c]);
        }
    }
    // An axis follows its edge's tangent: d Transport(t, t + dt) b = (t x dt) x b; its twist slot
    // turns it about the tangent, d b = t x b.
    const auto carried = [&](int a, int b, const Vec<V>& axis, int twistSlot) {
        const Vec<D> edge = RelativePosition(dualRest[a], dualRest[b], dualDofs, a, b);
        const D length = Max(Length(edge), D::Splat(kTiny));
        const Vec<D> tangent = Divide(edge, length);
        Vec<V> t, dt;
        for (int c = 0; c < 3; ++c) {
            t[c] = tangent[c].v;
            dt[c] = tangent[c].d;
        }
        Vec<V> change = Cross(Cross(t, dt), axis);
        if (slot == twistSlot) {
            change = Add(change, Cross(t, axis));
        }
        Vec<D> result;
        for (int c = 0; c < 3; ++c) {
            result[c] = {axis[c], change[c]};
        }
        return result;
    };
    const Vec<D> axis0 = carried(0, 1, b0, 3);
    const Vec<D> axis1 = carried(1, 2, b1, 7);
    const D inverseSquared = Constant(inverseVoronoiLengthSquared);
    const VertexState<D> s = EvaluateVertexAt(dualRest, dualDofs, axis0, axis1, inverseSquared);
    const NdArray<NdArray<D, 12>, 3> g = MeasureGradients(s, inverseSquared);
    for (int m = 0; m < 3; ++m) {
        for (int i = 0; i < 12; ++i) {
            out[m][i] = g[m][i].d;
        }
    }
}

template <size_t N>
NdArray<typename BatchTypes<N>::Real, 3>
VertexMeasures(const NdArray<Vec<typename BatchTypes<N>::Real>, 3>& restPositions,
               const typename BatchTypes<N>::Real& inverseVoronoiLengthSquared, const fem::RodStencilDofs<N>& dofs,
               const NdArray<Vec<typename BatchTypes<N>::Real>, 2>& frameAxes) {
    const VertexState<typename BatchTypes<N>::Real> s = EvaluateVertexAt(restPositions, dofs, frameAxes[0], frameAxes[1],
                                                                         inverseVoronoiLengthSquared);
    return {s.k1, s.k2, s.q};
}

} // namespace

template <size_t N>
NdArray<typename BatchTypes<N>::Real, 3>
ComputeRodVertexMeasures(const NdArray<NdArray<typename BatchTypes<N>::Real, 3>, 3>& restPositions,
                         const typename BatchTypes<N>::Real& inverseVoronoiLengthSquared,
                         const fem::RodStencilDofs<N>& dofs,
                         const NdArray<NdArray<typename BatchTypes<N>::Real, 3>, 2>& frameAxes) {
    return VertexMeasures<N>(restPositions, inverseVoronoiLengthSquared, dofs, frameAxes);
}

template TARVO_CORE_API NdArray<BatchTypes<1>::Real, 3>
ComputeRodVertexMeasures<1>(const NdArray<NdArray<BatchTypes<1>::Real, 3>, 3>&, const BatchTypes<1>::Real&,
                            const fem::RodStencilDofs<1>&, const NdArray<NdArray<BatchTypes<1>::Real, 3>, 2>&);
template TARVO_CORE_API NdArray<BatchTypes<8>::Real, 3>
ComputeRodVertexMeasures<8>(const NdArray<NdArray<BatchTypes<8>::Real, 3>, 3>&, const BatchTypes<8>::Real&,
                            const fem::RodStencilDofs<8>&, const NdArray<NdArray<BatchTypes<8>::Real, 3>, 2>&);

namespace fem {

template <size_t N>
bool RodAxialStress(Span<const NdArray<float, 3>> restPositions, const RodStencilDofs<N>& elementDofs,
                    const NdArray<int, N>& elementIndices, Span<const int> stencilDofs,
                    typename BatchTypes<N>::Double* energy, RodStencilDofs<N>* gradient, RodStencilHessian<N>* hessian,
                    float axialStiffness, bool psdProjection, float stiffnessDamping,
                    const RodStencilDofs<N>* dampingDofs) {
    using V = typename BatchTypes<N>::Real;
    BatchLanes<V> batch;
    if (!GatherBatch<N, V>(restPositions, elementIndices, stencilDofs, 2, energy || gradient || hessian, batch)) {
        return false;
    }
    const LaneMask<V>& active = batch.active;
    const Vec<V>& restA = batch.rest[0];
    const Vec<V>& restB = batch.rest[1];
    const V restLength = Max(Length(Sub(restB, restA)), Splat<V>(kTiny));
    const auto stretch = [&](const RodStencilDofs<N>& dofs) {
        return Divide(RelativePosition(restA, restB, dofs, 0, 1), restLength);
    };
    const auto greenStrain = [](const Vec<V>& f) { return (Dot(f, f) - 1.0f) * 0.5f; };

    const Vec<V> F = stretch(elementDofs);
    V residual = greenStrain(F);
    float stiffness = axialStiffness;
    if (stiffnessDamping > 0.0f && dampingDofs != nullptr) {
        // k e + k d (e - e_p) = (1 + d) k (e - d / (1 + d) e_p).
        stiffness = (1.0f + stiffnessDamping) * axialStiffness;
        const float lag = stiffnessDamping / (1.0f + stiffnessDamping);
        residual = residual - greenStrain(stretch(*dampingDofs)) * lag;
    }
    const V stress = residual * stiffness;

    if (energy != nullptr) {
        AddEnergy(*energy, active, restLength * stress * residual * 0.5f);
    }
    if (gradient != nullptr) {
        for (int c = 0; c < 3; ++c) {
            const V force = stress * F[c];
            SubtractMasked((*gradient)[c], active, force);
            AddMasked((*gradient)[4 + c], active, force);
        }
    }
    if (hessian != nullptr) {
        V geometric = stress / restLength;
        if (psdProjection) {
            const V floor = Splat<V>(kProjectionFloor);
            geometric = Select(LessThan(geometric, floor), floor, geometric);
        }
        const V material = Splat<V>(stiffness) / restLength;
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                V block = material * F[r] * F[c];
                if (r == c) {
                    block = block + geometric;
                }
                AddMasked((*hessian)[12 * r + c], active, block);
                AddMasked((*hessian)[12 * (4 + r) + 4 + c], active, block);
                SubtractMasked((*hessian)[12 * r + 4 + c], active, block);
                SubtractMasked((*hessian)[12 * (4 + r) + c], active, block);
            }
        }
    }
    return true;
}

template <size_t N>
bool RodBendTwistStress(Span<const NdArray<float, 3>> restPositions, Span<const NdArray<float, 3>> frameAxes,
                        Span<const NdArray<float, 3>> referenceFrameAxes, const RodStencilDofs<N>& elementDofs,
                        const NdArray<int, N>& elementIndices, Span<const int> stencilDofs,
                        typename BatchTypes<N>::Double* energy, RodStencilDofs<N>* gradient,
                        RodStencilHessian<N>* hessian, NdArray<float, 2> flexuralStiffness, float torsionalStiffness,
                        float stiffnessDamping, const RodStencilDofs<N>* dampingDofs,
                        Span<const NdArray<float, 3>> dampingFrameAxes, bool exactHessian) {
    using V = typename BatchTypes<N>::Real;
    BatchLanes<V> batch;
    if (!GatherBatch<N, V>(restPositions, elementIndices, stencilDofs, 3, energy || gradient || hessian, batch)) {
        return false;
    }
    const LaneMask<V>& active = batch.active;
    const NdArray<Vec<V>, 3>& rest = batch.rest;
    const V tiny = Splat<V>(kTiny);
    const V voronoiLength =
        (Max(Length(Sub(rest[1], rest[0])), tiny) + Max(Length(Sub(rest[2], rest[1])), tiny)) * 0.5f;
    const V inverseVoronoiLengthSquared = Splat<V>(1.0f) / (voronoiLength * voronoiLength);
    const auto axesOf = [&](Span<const NdArray<float, 3>> axes) {
        return NdArray<Vec<V>, 2>{GatherPoints<V>(axes, batch.nodes[0]), GatherPoints<V>(axes, batch.nodes[1])};
    };

    const NdArray<Vec<V>, 2> current = axesOf(frameAxes);
    const VertexState<V> state =
        EvaluateVertexAt(rest, elementDofs, current[0], current[1], inverseVoronoiLengthSquared);
    const NdArray<NdArray<V, 12>, 3> g = MeasureGradients(state, inverseVoronoiLengthSquared);

    const bool damped = stiffnessDamping > 0.0f && dampingDofs != nullptr && !dampingFrameAxes.empty();
    const float scale = damped ? 1.0f + stiffnessDamping : 1.0f;
    const NdArray<V, 3> weights = {voronoiLength * scale * flexuralStiffness[0],
                                   voronoiLength * scale * flexuralStiffness[1],
                                   Splat<V>(scale * torsionalStiffness) / voronoiLength};

    NdArray<V, 3> residuals{};
    if (energy != nullptr || gradient != nullptr || (hessian != nullptr && exactHessian)) {
        const NdArray<V, 3> measures = {state.k1, state.k2, state.q};
        const RodStencilDofs<N> atRest{};
        const NdArray<V, 3> restMeasures =
            VertexMeasures<N>(rest, inverseVoronoiLengthSquared, atRest, axesOf(referenceFrameAxes));
        for (int m = 0; m < 3; ++m) {
            residuals[m] = measures[m] - restMeasures[m];
        }
        if (damped) {
            const float lag = stiffnessDamping / (1.0f + stiffnessDamping);
            const NdArray<V, 3> dampingMeasures =
                ComputeRodVertexMeasures<N>(rest, inverseVoronoiLengthSquared, *dampingDofs, axesOf(dampingFrameAxes));
            for (int m = 0; m < 3; ++m) {
                residuals[m] = residuals[m] - (dampingMeasures[m] - restMeasures[m]) * lag;
            }
        }
    }
    if (energy != nullptr) {
        V sum{};
        for (int m = 0; m < 3; ++m) {
            sum = sum + weights[m] * residuals[m] * residuals[m];
        }
        AddEnergy(*energy, active, sum * 0.5f);
    }
    if (gradient != nullptr) {
        for (int slot = 0; slot < 11; ++slot) {
            V sum{};
            for (int m = 0; m < 3; ++m) {
                sum = sum + weights[m] * residuals[m] * g[m][slot];
            }
            AddMasked((*gradient)[slot], active, sum);
        }
    }
    if (hessian != nullptr && exactHessian) {
        // The exact Hessian: the outer products plus each residual times its measure's curvature.
        NdArray<NdArray<NdArray<V, 12>, 3>, 11> dg;
        for (int j = 0; j < 11; ++j) {
            if (j < 4 || j > 6) {
                MeasureGradientDerivatives(rest, elementDofs, current[0], current[1], inverseVoronoiLengthSquared, j,
                                           dg[j]);
            }
        }
        // Moving all three nodes alike changes no tangent and so no measure gradient: the middle
        // node's columns are minus the sum of the outer nodes'.
        for (int c = 0; c < 3; ++c) {
            for (int m = 0; m < 3; ++m) {
                for (int i = 0; i < 12; ++i) {
                    dg[4 + c][m][i] = V{} - (dg[c][m][i] + dg[8 + c][m][i]);
                }
            }
        }
        NdArray<V, 3> weightedResiduals;
        for (int m = 0; m < 3; ++m) {
            weightedResiduals[m] = weights[m] * residuals[m] * 0.5f;
        }
        for (int i = 0; i < 11; ++i) {
            for (int j = i; j < 11; ++j) {
                V sum{};
                for (int m = 0; m < 3; ++m) {
                    sum = sum + weights[m] * g[m][i] * g[m][j] + weightedResiduals[m] * (dg[j][m][i] + dg[i][m][j]);
                }
                AddMasked((*hessian)[12 * i + j], active, sum);
                if (j != i) {
                    AddMasked((*hessian)[12 * j + i], active, sum);
                }
            }
        }
    } else if (hessian != nullptr) {
        // The Gauss-Newton sum of the weighted outer products.
        for (int i = 0; i < 11; ++i) {
            for (int j = i; j < 11; ++j) {
                V sum{};
                for (int m = 0; m < 3; ++m) {
                    sum = sum + weights[m] * g[m][i] * g[m][j];
                }
                AddMasked((*hessian)[12 * i + j], active, sum);
                if (j != i) {
                    AddMasked((*hessian)[12 * j + i], active, sum);
                }
            }
        }
    }
    return true;
}

template TARVO_CORE_API bool RodAxialStress<1>(Span<const NdArray<float, 3>>, const RodStencilDofs<1>&,
                                               const NdArray<int, 1>&, Span<const int>, BatchTypes<1>::Double*,
                                               RodStencilDofs<1>*, RodStencilHessian<1>*, float, bool, float,
                                               const RodStencilDofs<1>*);
template TARVO_CORE_API bool RodAxialStress<8>(Span<const NdArray<float, 3>>, const RodStencilDofs<8>&,
                                               const NdArray<int, 8>&, Span<const int>, BatchTypes<8>::Double*,
                                               RodStencilDofs<8>*, RodStencilHessian<8>*, float, bool, float,
                                               const RodStencilDofs<8>*);
template TARVO_CORE_API bool RodBendTwistStress<1>(Span<const NdArray<float, 3>>, Span<const NdArray<float, 3>>,
                                                   Span<const NdArray<float, 3>>, const RodStencilDofs<1>&,
                                                   const NdArray<int, 1>&, Span<const int>, BatchTypes<1>::Double*,
                                                   RodStencilDofs<1>*, RodStencilHessian<1>*, NdArray<float, 2>, float,
                                                   float, const RodStencilDofs<1>*, Span<const NdArray<float, 3>>, bool);
template TARVO_CORE_API bool RodBendTwistStress<8>(Span<const NdArray<float, 3>>, Span<const NdArray<float, 3>>,
                                                   Span<const NdArray<float, 3>>, const RodStencilDofs<8>&,
                                                   const NdArray<int, 8>&, Span<const int>, BatchTypes<8>::Double*,
                                                   RodStencilDofs<8>*, RodStencilHessian<8>*, NdArray<float, 2>, float,
                                                   float, const RodStencilDofs<8>*, Span<const NdArray<float, 3>>, bool);

} // namespace fem
} // namespace tarvo
