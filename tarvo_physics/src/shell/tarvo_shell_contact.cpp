/*
 * Adds the contact terms of one shell entity to its block of the system. Control enters through
 * the entity hook, which refreshes the stored contact response, turns the entity's block into
 * assembly outputs and visits the surface variant to reach the driver for its quadrature rule. The
 * driver narrows the element pass to the active triangles and hands it an operation that reads the
 * response. The response must therefore be updated before the driver runs, and its arrays must
 * stay unchanged until the pass returns.
 */
#include "shell/tarvo_shell_contact.h"

#include <variant>

#include "tarvo_core/utils/debug_inl.h"

#include "actor/tarvo_common_components.h"
#include "deformable/tarvo_boundary_kernels.h"
#include "deformable/tarvo_deformable_response.h"
#include "shell/tarvo_shell_assembly.h"
#include "system/tarvo_simulation.h"
#include "system/tarvo_snle.h"

namespace tarvo::shell {
// The triangles' instance of the deformable bodies' batched boundary operation, every element
// weighing 1.
template <typename E>
ContactElementOp<E> MakeContactElementOp(Span<const E> elements,
                                         const CDeformablePointAsyncCollisionsResponse& response) {
    return deformable::MakeBatchedBoundaryOp<E, 3, 8>(elements, response, {});
}

template <typename E>
void AssembleActiveContactElements(const FemDiscretization<E>& discretization,
                                   const CDeformablePointAsyncCollisionsResponse& response,
                                   const CContactLocal2GlobalMap& map, const CContactNodalBasedStructure& structure,
                                   const AssemblyOutputs& outputs) {
    TARVO_ASSERT_MSG(!response.activeElements.empty(),
                     "Cannot view an empty active contact element subset: empty AssemblyActiveSubset means all "
                     "elements.");
    // Returning here adds nothing to the outputs; an empty list passed on would select every
    // triangle of the surface instead of none.
    if (response.activeElements.empty()) {
        return;
    }
    AssemblyActiveSubset subset;
    subset.elements = Span<const int>(response.activeElements.data(), response.activeElements.size());
    subset.flags = Span<const bool>(response.elementIsActive.data(), response.elementIsActive.size());
    // The whole surface is viewed, not just the active part, because the entries of activeElements
    // are indices into it.
    const Span<const E> elements(discretization.femElements.data(), discretization.femElements.size());
    const ContactElementOp<E> op = MakeContactElementOp<E>(elements, response);
    // The displacement argument is empty: the response already holds forces evaluated at the
    // current state, so the operation takes no displacements.
    details::RunElementAssembly<E, false>(map.value, structure, op, {}, outputs, subset);
}

void AssembleAsyncContact(const AssemblyParams& params, entt::basic_registry<entt::entity>& registry,
                          entt::entity entity) {
    TARVO_ASSERT_MSG(params.assembleObjective || params.assembleResidual || params.assembleDResidual,
                     "Must assemble something");
    // An entity lacking one of these components is skipped without an error, and the unchecked
    // gets below depend on this test.
    if (!registry.all_of<TagShellActor, TagUseContact, CFemSurfaceDiscretization, CContactLocal2GlobalMap,
                         CContactNodalBasedStructure, CDeformablePointAsyncCollisionsResponse, CActorSnle>(entity)) {
        return;
    }
    // This must precede the reads below, as it brings the response up to date; a false result also
    // keeps an empty active list away from the driver.
    if (!deformable::UpdateAsyncContactResponse<CFemSurfaceDiscretization, 3>(params, registry, entity)) {
        return;
    }
    const auto& response = registry.get<CDeformablePointAsyncCollisionsResponse>(entity);
    const AssemblyOutputs outputs = OutputsOf(params, registry.get<CActorSnle>(entity));
    const auto& map = registry.get<CContactLocal2GlobalMap>(entity);
    const auto& structure = registry.get<CContactNodalBasedStructure>(entity);
    std::visit([&](const auto& discretization) {
        AssembleActiveContactElements(discretization, response, map, structure, outputs);
    }, registry.get<CFemSurfaceDiscretization>(entity).value);
}

// Q is the rule's number of quadrature points. The template bodies live in this source, so code
// elsewhere can link only against the rules listed below.
#define TARVO_SHELL_CONTACT(Q)                                                                                         \
    template ContactElementOp<triangular::Pk2DElement<1, Q>> MakeContactElementOp<triangular::Pk2DElement<1, Q>>(      \
        Span<const triangular::Pk2DElement<1, Q>>, const CDeformablePointAsyncCollisionsResponse&);                    \
    template void AssembleActiveContactElements<triangular::Pk2DElement<1, Q>>(                                        \
        const FemDiscretization<triangular::Pk2DElement<1, Q>>&, const CDeformablePointAsyncCollisionsResponse&,       \
        const CContactLocal2GlobalMap&, const CContactNodalBasedStructure&, const AssemblyOutputs&);
TARVO_SHELL_CONTACT(1)
TARVO_SHELL_CONTACT(3)
TARVO_SHELL_CONTACT(6)
TARVO_SHELL_CONTACT(7)
TARVO_SHELL_CONTACT(12)
TARVO_SHELL_CONTACT(16)
#undef TARVO_SHELL_CONTACT

} // namespace tarvo::shell
