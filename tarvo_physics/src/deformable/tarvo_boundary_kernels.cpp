/*
 * Builds the batched contact operation of boundary elements and passes it to the element
 * assembler. MakeBatchedBoundaryOp wraps elements, response and weights in a BoundaryOp, which is
 * then called with eight element ids at a time. For each quadrature point it gathers the lanes'
 * responses, skips the point when no lane is touched, and otherwise adds weighted terms to
 * whichever outputs were requested. BoundaryPoints hides where each element kind keeps its shape
 * values and weights.
 */
#include "deformable/tarvo_boundary_kernels.h"

#include <array>

namespace tarvo::deformable {
namespace {

// Where each element kind keeps the shape values and weight of its quadrature point q.
template <typename E> struct BoundaryPoints;

template <int Q> struct BoundaryPoints<TraceElement<Q>> {
    static float Shape(const TraceElement<Q>& e, int q, int a) { return e.shapeValues[size_t(q)][size_t(a)]; }
    static float Weight(const TraceElement<Q>& e, int q) { return e.weights[size_t(q)]; }
};

// A triangle's shape values at a point are the rule's barycentric coordinates, the same for every
// triangle.
template <int Q> struct BoundaryPoints<triangular::Pk2DElement<1, Q>> {
    static const std::array<NdArray<float, 3>, Q>& Barycentrics() {
        // Built on first use. The language lets one thread run the initialiser while others wait,
        // so later calls from any thread only read the table.
        static const std::array<NdArray<float, 3>, Q> table = [] {
            std::array<NdArray<float, 3>, Q> t{};
            const Span<const TriangleQuadraturePoint> rule = GetTriangleQuadratureRule(Q);
            // Bounded by both sizes, so neither the table nor a shorter rule is overrun.
            for (size_t q = 0; q < size_t(Q) && q < rule.size(); ++q) {
                t[q] = GetBarycentricCoordinates(rule[q]);
            }
            return t;
        }();
        return table;
    }
    static float Shape(const triangular::Pk2DElement<1, Q>&, int q, int a) {
        return Barycentrics()[size_t(q)][size_t(a)];
    }
    static float Weight(const triangular::Pk2DElement<1, Q>& e, int q) { return e.quadratureWeights[size_t(q)]; }
};

// One call handles L elements, lane l being element ids[l]. The call only reads its members and
// keeps its working values on the stack, so concurrent calls do not interfere as long as their
// output buffers differ.
template <typename E, int L> struct BoundaryOp {
    static constexpr int K = E::kNumNodes;
    static constexpr int Q = E::kNumQuadraturePoints;
    // Three dofs a node: with three nodes N is 9 and the element Hessian has 81 entries.
    static constexpr int N = 3 * K;
    using Lanes = Simd<float, L>;

    Span<const E> elements;
    // Set from a reference in MakeBatchedBoundaryOp, hence dereferenced without a null check.
    const CDeformablePointAsyncCollisionsResponse* response = nullptr;
    Span<const float> weights;

    // A null output means that it was not requested. Results are added to the buffers, which are
    // never cleared here.
    bool operator()(const NdArray<int, L>& ids, Span<const int>, Simd<double, L>* energy,
                    NdArray<Lanes, N>* gradient, NdArray<Lanes, N * N>* hessian, bool) const {
        Lanes elementWeight;
        for (size_t l = 0; l < size_t(L); ++l) {
            // Indexed by element id, not by lane, so a non-empty list must reach the largest id in
            // use.
            elementWeight[l] = weights.empty() ? 1.0f : weights[size_t(ids[l])];
        }
        bool any = false;
        for (int q = 0; q < Q; ++q) {
            uint8_t active[L];
            double pointEnergy[L];
            for (size_t l = 0; l < size_t(L); ++l) {
                active[l] = 0;
                // The gather leaves the energy of inactive lanes unwritten, and the sum below
                // reads every lane: an indeterminate infinity or NaN times a zero scale would
                // still be NaN.
                pointEnergy[l] = 0.0;
            }
            Lanes force[3];
            Lanes dforce[9];
            // With Q = 3, point 2 of element 5 is sample 17. The sample is looked up for every
            // lane, so all ids must be valid.
            GatherPointContactResponse<Q>(*response, ids, q, energy != nullptr ? pointEnergy : nullptr,
                                          gradient != nullptr ? force : nullptr,
                                          hessian != nullptr ? dforce : nullptr, active);
            bool pointActive = false;
            for (size_t l = 0; l < size_t(L); ++l) {
                pointActive = pointActive || active[l] != 0;
            }
            if (!pointActive) {
                // With a single point there is nothing left to visit, so the call can end at once.
                if constexpr (Q == 1) {
                    return false;
                }
                continue;
            }
            any = true;
            Lanes scale;
            Lanes shape[K];
            for (size_t l = 0; l < size_t(L); ++l) {
                const E& e = elements[size_t(ids[l])];
                // A zero scale cancels the lanes without contact, which lets the arithmetic below
                // run on all lanes without branching.
                scale[l] = active[l] != 0 ? BoundaryPoints<E>::Weight(e, q) * elementWeight[l] : 0.0f;
                for (int a = 0; a < K; ++a) {
                    shape[a][l] = BoundaryPoints<E>::Shape(e, q, a);
                }
            }
            if (energy != nullptr) {
                for (size_t l = 0; l < size_t(L); ++l) {
                    (*energy)[l] += double(scale[l]) * pointEnergy[l];
                }
            }
            if (gradient == nullptr && hessian == nullptr) {
                continue;
            }
            for (int a = 0; a < K; ++a) {
                // The factor shared by node a's gradient entries and Hessian rows. With scale 0.5,
                // shape value 0.2 and a z force of 10, the node's z gradient drops by 1.
                const Lanes sa = scale * shape[a];
                if (gradient != nullptr) {
                    for (int c = 0; c < 3; ++c) {
                        (*gradient)[size_t(3 * a + c)] = (*gradient)[size_t(3 * a + c)] - sa * force[c];
                    }
                }
                if (hessian != nullptr) {
                    for (int c = 0; c < 3; ++c) {
                        // Row-major: for K = 3, a = 1 and c = 2 give row 5, starting at 45; b = 2
                        // and d = 0 then address entry 51 and read dforce[6]. Both triangles are
                        // filled, so symmetry is not assumed.
                        const size_t row = size_t(3 * a + c) * size_t(N);
                        for (int b = 0; b < K; ++b) {
                            for (int d = 0; d < 3; ++d) {
                                Lanes& h = (*hessian)[row + size_t(3 * b + d)];
                                h = h - shape[b] * (sa * dforce[3 * c + d]);
                            }
                        }
                    }
                }
            }
        }
        return any;
    }
};

} // namespace

template <typename E, int D, int L>
typename details::NoDispElOpFn<E, D, L>::Type MakeBatchedBoundaryOp(Span<const E> elements,
                                                                    const CDeformablePointAsyncCollisionsResponse& response,
                                                                    Span<const float> weights) {
    // The gather is fixed at eight lanes and three force components; this turns any other
    // instantiation into a readable error.
    static_assert(D == 3 && L == 8, "Boundary elements have three dofs a node and eight lanes");
    return BoundaryOp<E, L>{elements, &response, weights};
}

// E appears only in a non-deduced position of op's type, so callers have to name it explicitly.
template <typename E>
void AssembleBatchedBoundaryOp(const Local2GlobalMap& map, const NodalBasedStructure& structure,
                               const typename details::NoDispElOpFn<E, 3, 8>::Type& op,
                               const Matrix<float const, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View>&
                                   displacements,
                               const AssemblyOutputs& outputs, const AssemblyActiveSubset& subset) {
    details::RunElementAssembly<E, false>(map, structure, op, displacements, outputs, subset);
}

// The alias keeps the comma of Pk2DElement<1, Q> out of the macro argument below, where the
// preprocessor would split it in two.
template <int Q> using ShellTriangle = triangular::Pk2DElement<1, Q>;

// The template bodies live in this source file, so other sources can link only the kinds and point
// counts instantiated here; a further quadrature size needs its own line.
#define TARVO_BOUNDARY_KERNELS(E)                                                                                      \
    template details::NoDispElOpFn<E, 3, 8>::Type MakeBatchedBoundaryOp<E, 3, 8>(                                      \
        Span<const E>, const CDeformablePointAsyncCollisionsResponse&, Span<const float>);                            \
    template void AssembleBatchedBoundaryOp<E>(                                                                        \
        const Local2GlobalMap&, const NodalBasedStructure&, const details::NoDispElOpFn<E, 3, 8>::Type&,              \
        const Matrix<float const, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View>&,                     \
        const AssemblyOutputs&, const AssemblyActiveSubset&);

TARVO_BOUNDARY_KERNELS(TraceElement<1>)
TARVO_BOUNDARY_KERNELS(TraceElement<3>)
TARVO_BOUNDARY_KERNELS(TraceElement<6>)
TARVO_BOUNDARY_KERNELS(TraceElement<7>)
TARVO_BOUNDARY_KERNELS(TraceElement<12>)
TARVO_BOUNDARY_KERNELS(TraceElement<16>)
TARVO_BOUNDARY_KERNELS(ShellTriangle<1>)
TARVO_BOUNDARY_KERNELS(ShellTriangle<3>)
TARVO_BOUNDARY_KERNELS(ShellTriangle<6>)
TARVO_BOUNDARY_KERNELS(ShellTriangle<7>)
TARVO_BOUNDARY_KERNELS(ShellTriangle<12>)
TARVO_BOUNDARY_KERNELS(ShellTriangle<16>)

#undef TARVO_BOUNDARY_KERNELS

} // namespace tarvo::deformable
