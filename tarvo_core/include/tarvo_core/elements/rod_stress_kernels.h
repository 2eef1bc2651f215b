#pragma once

#include <cstddef>

#include "tarvo_core/elements/batch_types.h"
#include "tarvo_core/export.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/span.h"

// The elastic energies of a rod, evaluated on stencil elements of three consecutive nodes, N
// elements per call (one per lane; N = 1 computes on four lanes of which lane 0 carries the element
// and lanes 1 to 3 receive zeros).
//
// A stencil element's twelve dofs, per lane: slots 0-2 the displacement of stencil node 0, slot 3
// the twist increment of the edge from node 0 to node 1, slots 4-6 node 1, slot 7 the twist
// increment of the edge from node 1 to node 2, slots 8-10 node 2; slot 11 is never read or written.
// The stencil dof table holds twelve global dofs per element (node * 4 + slot); the kernels read
// entries 0, 4 and 8 of each element and take node k as entry 4k / 4. Every lane must name a valid
// element whose nodes are valid, active or not.
//
// Outputs are optional (null: not requested) and accumulated into, never overwritten: energy per
// lane (formed in single precision, added as a double), the gradient over the twelve slots and the
// symmetric 12 x 12 Hessian, entry (i, j) at 12 i + j. A lane whose nodes coincide adds exactly
// zero. Each kernel returns whether it wrote: at least one output requested and at least one lane
// active; otherwise nothing is touched.
//
// Stiffness-proportional damping compares the state with a damping reference (its dofs, and for
// bending and twisting its frame axes) through the dimensionless factor stiffnessDamping (the
// coefficient over the step; 0 for none). The kernels allocate nothing, share no state and take
// no lock.
namespace tarvo::fem {

template <size_t N> using RodStencilDofs = NdArray<typename BatchTypes<N>::Real, 12>;
template <size_t N> using RodStencilHessian = NdArray<typename BatchTypes<N>::Real, 144>;

// Stretching of each stencil's first edge (nodes 0 and 1): with L the rest length, F the current
// edge over L and the Green strain e = (F.F - 1) / 2, the energy k L e^2 / 2. With damping (factor
// d > 0 and dampingDofs given) the stiffness becomes (1 + d) k and the strain e - d / (1 + d) e_p,
// e_p the strain of the damping reference. With psdProjection the stress part of the Hessian's
// node blocks is raised to at least 2^-23, which makes them positive definite under compression.
template <size_t N>
TARVO_CORE_API bool RodAxialStress(Span<const NdArray<float, 3>> restPositions, const RodStencilDofs<N>& elementDofs,
                                   const NdArray<int, N>& elementIndices, Span<const int> stencilDofs,
                                   typename BatchTypes<N>::Double* energy, RodStencilDofs<N>* gradient,
                                   RodStencilHessian<N>* hessian, float axialStiffness, bool psdProjection,
                                   float stiffnessDamping, const RodStencilDofs<N>* dampingDofs);

// Bending and twisting at each stencil's middle node. The two edge frame axes are carried onto the
// bisector of the edge tangents; their mean direction m1 and tb x m1 form the vertex frame, the
// curvature binormal (scaled by the current over the rest Voronoi length) measured along m1 and m2
// gives the two material curvatures, and 2 tan of half the angle between the carried axes the
// twist. The energy weighs the change from the rest state by the Voronoi length V:
// (V EI0 dk1^2 + V EI1 dk2^2 + GJ / V dq^2) / 2. Frame axes are read at the index of each edge's
// first node, clamped to the last entry; the kernel evaluates at zero twist increments (the frame
// axes hold the accepted twist), with slots 3 and 7 rotating the axes about their edges in the
// gradient. The Hessian is the Gauss-Newton sum of the three weighted outer products, positive
// semi-definite for non-negative stiffnesses; with exactHessian it is exact along pose updates
// (nodes moved, axes carried with their edges by the minimal rotation and turned by the twist
// slots): that sum plus each weighted residual times its measure's second derivative, not
// projected, so a strongly bent stencil can contribute negative curvature. Damping needs d > 0,
// dampingDofs and a non-empty dampingFrameAxes.
template <size_t N>
TARVO_CORE_API bool
RodBendTwistStress(Span<const NdArray<float, 3>> restPositions, Span<const NdArray<float, 3>> frameAxes,
                   Span<const NdArray<float, 3>> referenceFrameAxes, const RodStencilDofs<N>& elementDofs,
                   const NdArray<int, N>& elementIndices, Span<const int> stencilDofs,
                   typename BatchTypes<N>::Double* energy, RodStencilDofs<N>* gradient, RodStencilHessian<N>* hessian,
                   NdArray<float, 2> flexuralStiffness, float torsionalStiffness, float stiffnessDamping,
                   const RodStencilDofs<N>* dampingDofs, Span<const NdArray<float, 3>> dampingFrameAxes,
                   bool exactHessian = false);

} // namespace tarvo::fem

namespace tarvo {

// The two material curvatures and the twist (in that order) of one stencil state per lane: node
// positions restPositions[k] plus the displacement slots of dofs, edge frame axes frameAxes[0] and
// [1], and the inverse square of the rest Voronoi length. The bending and twisting kernel measures
// its damping reference with it.
template <size_t N>
TARVO_CORE_API NdArray<typename BatchTypes<N>::Real, 3>
ComputeRodVertexMeasures(const NdArray<NdArray<typename BatchTypes<N>::Real, 3>, 3>& restPositions,
                         const typename BatchTypes<N>::Real& inverseVoronoiLengthSquared,
                         const fem::RodStencilDofs<N>& dofs,
                         const NdArray<NdArray<typename BatchTypes<N>::Real, 3>, 2>& frameAxes);

} // namespace tarvo
