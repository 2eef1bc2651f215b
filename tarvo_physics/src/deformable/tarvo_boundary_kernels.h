#pragma once

// The contact terms of deformable boundaries: the asynchronous contact response at the samples of
// boundary elements (tetrahedron faces, shell triangles), taken eight elements at a time and
// turned into element energy, gradient and Hessian, then assembled into the body's system.
//
// A sample is a quadrature point: sample e Q + q is point q of boundary element e. The response
// holds, per touched sample, the contact energy E, the force F (minus the energy's gradient with
// respect to the sample's position) and its derivative D; an element adds
//     energy   += sum_q s w_q E
//     gradient -= sum_q s w_q N_a(q) F
//     Hessian  -= sum_q s w_q N_a(q) N_b(q) D
// with w_q the point's quadrature weight and s the element's weight (1 without weights).

#include "tarvo_core/element_operations/element_assembler_inl.h"
#include "tarvo_core/utils/local2global_map.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/simd.h"
#include "tarvo_core/utils/span.h"

#include "contact/tarvo_contact.h"
#include "actor/tarvo_discretization.h"

namespace tarvo::deformable {

// The response of point q of the eight lanes' elements (Q points per element). `active` is always
// written (1 when the lane's sample has a contact). Energies, when given, are written for active
// lanes only; forces (x, y, z) and derivatives (row-major 3 x 3), when given, for every lane, zero
// for inactive ones. A response that lacks a requested value (it was filled without it) gives
// zeros for it.
template <int Q>
inline void GatherPointContactResponse(const CDeformablePointAsyncCollisionsResponse& response,
                                       const NdArray<int, 8>& elements, int q, double* energies,
                                       Simd<float, 8>* forces, Simd<float, 8>* derivatives, uint8_t* active) {
    for (size_t l = 0; l < 8; ++l) {
        const size_t sample = size_t(elements[l]) * size_t(Q) + size_t(q);
        const int32_t slot = response.sampleSlots[sample];
        active[l] = slot >= 0 ? 1 : 0;
        const size_t k = size_t(slot >= 0 ? slot : 0);
        if (energies != nullptr && slot >= 0 && k < response.energy.size()) {
            energies[l] = response.energy[k];
        }
        if (forces != nullptr) {
            const bool has = slot >= 0 && k < response.force.size();
            for (size_t c = 0; c < 3; ++c) {
                forces[c][l] = has ? response.force[k][c] : 0.0f;
            }
        }
        if (derivatives != nullptr) {
            const bool has = slot >= 0 && 9 * k + 9 <= response.dforce.size();
            for (size_t c = 0; c < 9; ++c) {
                derivatives[c][l] = has ? response.dforce[9 * k + c] : 0.0f;
            }
        }
    }
}

// The element operation of boundary elements E (TraceElement<Q> or triangular::Pk2DElement<1, Q>)
// over the response's samples, with per-element weights (empty: 1 for every element). It holds the
// response by reference and both spans by value: all three must outlive it and stay unchanged while
// it is used. The index list and the flag of the element-operation signature are not read. It
// returns whether any lane had a contact at any point; otherwise the buffers are untouched.
template <typename E, int D, int L>
typename details::NoDispElOpFn<E, D, L>::Type MakeBatchedBoundaryOp(Span<const E> elements,
                                                                    const CDeformablePointAsyncCollisionsResponse& response,
                                                                    Span<const float> weights);

// Assembles a boundary operation over the active elements of a contact pass into the outputs:
// the map's padded global indices when it has them, else its plain ones; the element assembler of
// the requested gradient and Hessian. A Hessian request whose outputs hold another matrix kind than
// the 3 x 3 block-sparse view throws std::bad_variant_access before any work.
template <typename E>
void AssembleBatchedBoundaryOp(const Local2GlobalMap& map, const NodalBasedStructure& structure,
                               const typename details::NoDispElOpFn<E, 3, 8>::Type& op,
                               const Matrix<float const, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View>&
                                   displacements,
                               const AssemblyOutputs& outputs, const AssemblyActiveSubset& subset);

} // namespace tarvo::deformable
