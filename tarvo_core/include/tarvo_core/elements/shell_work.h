#pragma once

#include <cstddef>

#include "tarvo_core/elements/batch_types.h"
#include "tarvo_core/export.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/span.h"

// The elastic energy of discrete-shell elements, N elements per call (one per lane; N = 1 computes
// on four lanes of which lane 0 carries the element).
//
// An element is a six-node stencil: slots 0, 1, 2 the triangle's vertices in winding order, slot 3
// the vertex across edge (1, 2), slot 4 across (2, 0), slot 5 across (0, 1). Row k of the stencil
// holds slot k of every lane; -1 in slots 3 to 5 marks a boundary edge, which is given a ghost
// node (the opposite vertex mirrored through the edge's midpoint) so that the surface continues
// flat across it. Eighteen dofs per lane, node-major (entry 3k + c is component c of slot k); the
// Hessian is 18 x 18 row-major.
//
// The energy per unit rest area is a membrane term on the Green strain (lambda / 2 tr(M)^2 +
// mu tr(M M), M the strain in mixed form over the rest metric) and a bending term on the change of
// a discrete second fundamental form built from mid-edge normals (alpha / 2 tr(B)^2 + beta / 2
// tr(B B)). Every rest quantity is derived again on each call: the kernel keeps nothing.
//
// Outputs are optional (null: not wanted) and added into: the energy in double precision, the
// gradient, and the Hessian by the element-kernel rule (the diagonal and upper 3 x 3 blocks are
// added to, then every lower block is overwritten with the transpose of its upper partner). The
// membrane Hessian is exact unless projectPsd, which raises the principal stresses of its geometric
// part to at least 2^-23. The bending Hessian is the Gauss-Newton form (the outer products of the
// derivatives of II, positive semi-definite per element); with exactBending and without projectPsd
// it is exact: that form plus the moments times the second derivatives of II. With dampingRatio
// c > 0 and stage-start displacements, both strains are damped against the stage start
// (Kelvin-Voigt): the constants scale by 1 + c and the strains lose c / (1 + c) of their
// stage-start values. Every lane is evaluated and written: a partial batch repeats a valid stencil
// in its spare lanes. Rest triangles of zero area are outside the kernel's range (their outputs are
// not finite); shell creation refuses them. With hessianWrittenOver the Hessian is not added
// into but written over whole, as if it had come zeroed: a caller that would clear it first need
// not. Always true; no allocation, no shared state.
namespace tarvo::fem {

template <size_t N> using ShellStencilDofs = NdArray<typename BatchTypes<N>::Real, 18>;
template <size_t N> using ShellStencilHessian = NdArray<typename BatchTypes<N>::Real, 324>;

template <size_t N>
TARVO_CORE_API bool ShellWork(const NdArray<int, 6, N>& stencil, Span<const NdArray<float, 3>> restPositions,
                              const ShellStencilDofs<N>& displacements, typename BatchTypes<N>::Double* energy,
                              ShellStencilDofs<N>* gradient, ShellStencilHessian<N>* hessian, float membraneLambda,
                              float membraneMu, float bendingAlpha, float bendingBeta, bool projectPsd,
                              float dampingRatio, const ShellStencilDofs<N>* stageStartDisplacements,
                              bool exactBending = false, bool hessianWrittenOver = false);

// The discrete second fundamental form (II11, II12, II21, II22) of one six-point configuration in
// stencil slot order, on the basis of the triangle's edges from point 0, as the kernel forms it.
TARVO_CORE_API NdArray<float, 4> ComputeShellSecondFundamentalForm(const NdArray<NdArray<float, 3>, 6>& points);

} // namespace tarvo::fem
