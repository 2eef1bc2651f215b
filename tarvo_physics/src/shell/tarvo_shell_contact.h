#pragma once

#include "tarvo_core/element_operations/element_assembler_inl.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/simd.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_core/solvers/snle_problem.h"

#include "actor/tarvo_common_components.h"
#include "contact/tarvo_contact.h"
#include "actor/tarvo_discretization.h"

// A shell's contact terms: the contact response of its triangles' quadrature points (an energy, a
// force and the force's derivative per touching point, in the actor's frame) integrated over the
// triangles with the points' weights and the triangles' linear shape functions, over the active
// contact elements only.
namespace tarvo::shell {

template <typename E> using ContactElementOp = typename details::NoDispElOpFn<E, 3, 8>::Type;

// The batched contact operation of eight triangles of one quadrature rule (the deformable bodies'
// batched boundary operation with every element weighing 1): at each point i with weight w and
// barycentric values l, energy += w e, gradient of node a -= w l_a F and Hessian block (a, b) -=
// w l_a l_b D. Points no lane touches are skipped; false when no lane touched any point.
template <typename E>
ContactElementOp<E> MakeContactElementOp(Span<const E> elements, const CDeformablePointAsyncCollisionsResponse& response);

// The operation over the response's active elements into the outputs, through the contact map and
// its nodal structure. The active element list must not be empty (asserted).
template <typename E>
void AssembleActiveContactElements(const FemDiscretization<E>& discretization,
                                   const CDeformablePointAsyncCollisionsResponse& response,
                                   const CContactLocal2GlobalMap& map, const CContactNodalBasedStructure& structure,
                                   const AssemblyOutputs& outputs);

// The island assembly's contact hook of a shell: its response at the current state, then the
// driver of its surface's quadrature rule on top of the body terms. Something must be requested
// (asserted); nothing is assembled without a touching point.
void AssembleAsyncContact(const AssemblyParams& params, entt::basic_registry<entt::entity>& registry,
                          entt::entity entity);

} // namespace tarvo::shell
