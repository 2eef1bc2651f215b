/*
 * Adds a shell actor's contact terms to its nonlinear-system block. The entry point refreshes the
 * actor's contact response, picks the element type of its surface discretization and runs the
 * element assembly over the elements the response lists as active. The kernel handed to that
 * assembly works on eight elements at a time and turns the stored energy, force and force
 * derivative of each sample into element terms. It only views the elements and points at the
 * response, so both must outlive it.
 */
#include "tarvo_shell_contact.h"

#include <variant>

#include "tarvo_core/utils/debug_inl.h"

#include "tarvo_common_components.h"
#include "tarvo_deformable_response.h"
#include "tarvo_shell_assembly.h"
#include "tarvo_simulation.h"
#include "tarvo_snle.h"

namespace tarvo::shell {
namespace {

using Lanes = Simd<float, 8>;

// The barycentric values of a rule's points, as the element builder places them.
template <int Q> NdArray<NdArray<float, 3>, Q> BarycentricTable() {
    // The rows follow the order of the quadrature rule. The kernel uses one index for the row, the
    // element's quadrature weight and the contact sample, so the three orders have to agree.
    NdArray<NdArray<float, 3>, Q> table{};
    const Span<const TriangleQuadraturePoint> rule = GetTriangleQuadratureRule(Q);
    for (int q = 0; q < Q; ++q) {
        table[q] = GetBarycentricCoordinates(rule[size_t(q)]);
    }
    return table;
}

} // namespace

template <typename E>
ContactElementOp<E> MakeContactElementOp(Span<const E> elements,
                                         const CDeformablePointAsyncCollisionsResponse& response) {
    constexpr int Q = E::kNumQuadraturePoints;
    // The callable captures this pointer and the element view by value, while the shape table is
    // copied into it.
    const CDeformablePointAsyncCollisionsResponse* r = &response;
    const NdArray<NdArray<float, 3>, Q> shape = BarycentricTable<Q>();
    return [elements, r, shape](const NdArray<int, 8>& ids, Span<const int>, Simd<double, 8>* energy,
                                NdArray<Lanes, 9>* gradient, NdArray<Lanes, 81>* hessian, bool) -> bool {
        bool result = false;
        for (int i = 0; i < Q; ++i) {
            // Gather: a lane without a response at this point counts zero everywhere.
            Lanes K{};
            NdArray<Lanes, 3> F{};
            NdArray<Lanes, 9> D{};
            double e[8] = {};
            bool any = false;
            for (int l = 0; l < 8; ++l) {
                // Samples are numbered element by element: with three samples per element, point 1
                // of element 5 is sample 16. Its slot is the position in the response arrays, and
                // a negative slot means there is no response.
                const int sample = ids[l] * r->samplesPerElement + i;
                const int slot = r->sampleSlots[size_t(sample)];
                if (slot < 0) {
                    continue;
                }
                any = true;
                K[l] = elements[size_t(ids[l])].quadratureWeights[i];
                // Besides the request, the array has to reach the slot; otherwise the lane stays
                // zero. A response without energies therefore adds none.
                if (energy != nullptr && size_t(slot) < r->energy.size()) {
                    e[l] = r->energy[size_t(slot)];
                }
                if (gradient != nullptr && size_t(slot) < r->force.size()) {
                    for (int c = 0; c < 3; ++c) {
                        F[c][l] = r->force[size_t(slot)][c];
                    }
                }
                // Each slot owns nine consecutive values, a 3x3 matrix by rows; slot 2 owns 18 to
                // 26. Testing the last of them covers the whole matrix.
                if (hessian != nullptr && size_t(9 * slot + 8) < r->dforce.size()) {
                    for (int k = 0; k < 9; ++k) {
                        D[k][l] = r->dforce[size_t(9 * slot + k)];
                    }
                }
            }
            // With no response in the eight lanes the terms would all be zero, so the point is
            // skipped and does not count towards the result.
            if (!any) {
                continue;
            }
            if (energy != nullptr) {
                for (int l = 0; l < 8; ++l) {
                    (*energy)[l] += double(K[l]) * e[l];
                }
            }
            for (int a = 0; a < 3; ++a) {
                const Lanes Ka = K * shape[i][a];
                if (gradient != nullptr) {
                    // The force is the negative gradient of the energy, hence the subtraction.
                    // Entry 3a + c is component c at vertex a.
                    for (int c = 0; c < 3; ++c) {
                        (*gradient)[3 * a + c] = (*gradient)[3 * a + c] - Ka * F[c];
                    }
                }
                if (hessian != nullptr) {
                    for (int b = 0; b < 3; ++b) {
                        for (int c = 0; c < 3; ++c) {
                            for (int d = 0; d < 3; ++d) {
                                // The element matrix is 9x9 by rows, with row 3a + c and column 3b
                                // + d. For a = 1, c = 2, b = 2, d = 0 this is row 5, column 6,
                                // entry 51. The sign is that of the gradient, and both vertices'
                                // shape values weight the term.
                                Lanes& h = (*hessian)[9 * (3 * a + c) + 3 * b + d];
                                h = h - shape[i][b] * (Ka * D[3 * c + d]);
                            }
                        }
                    }
                }
            }
            result = true;
        }
        // True when at least one point of one lane had a response, which means the outputs may
        // have changed.
        return result;
    };
}

template <typename E>
void AssembleActiveContactElements(const FemDiscretization<E>& discretization,
                                   const CDeformablePointAsyncCollisionsResponse& response,
                                   const CContactLocal2GlobalMap& map, const CContactNodalBasedStructure& structure,
                                   const AssemblyOutputs& outputs) {
    TARVO_ASSERT_MSG(!response.activeElements.empty(),
                     "Cannot view an empty active contact element subset: empty AssemblyActiveSubset means all "
                     "elements.");
    // An empty list must not reach the assembly, which would take it for the full set of elements.
    if (response.activeElements.empty()) {
        return;
    }
    AssemblyActiveSubset subset;
    // Both views point into the response: the indices to visit and a flag per element. The
    // response must stay unchanged until the assembly returns.
    subset.elements = Span<const int>(response.activeElements.data(), response.activeElements.size());
    subset.flags = Span<const bool>(response.elementIsActive.data(), response.elementIsActive.size());
    const Span<const E> elements(discretization.femElements.data(), discretization.femElements.size());
    const ContactElementOp<E> op = MakeContactElementOp<E>(elements, response);
    details::RunElementAssembly<E, false>(map.value, structure, op, {}, outputs, subset);
}

void AssembleAsyncContact(const AssemblyParams& params, entt::basic_registry<entt::entity>& registry,
                          entt::entity entity) {
    TARVO_ASSERT_MSG(params.assembleObjective || params.assembleResidual || params.assembleDResidual,
                     "Must assemble something");
    // An entity lacking one of these components is passed over silently. Past this test the
    // lookups below are sure to find theirs.
    if (!registry.all_of<TagShellActor, TagUseContact, CFemSurfaceDiscretization, CContactLocal2GlobalMap,
                         CContactNodalBasedStructure, CDeformablePointAsyncCollisionsResponse, CActorSnle>(entity)) {
        return;
    }
    // The response is read only after this update, and when the update returns false nothing is
    // added to the block.
    if (!deformable::UpdateAsyncContactResponse<CFemSurfaceDiscretization, 3>(params, registry, entity)) {
        return;
    }
    const auto& response = registry.get<CDeformablePointAsyncCollisionsResponse>(entity);
    const AssemblyOutputs outputs = OutputsOf(params, registry.get<CActorSnle>(entity));
    const auto& map = registry.get<CContactLocal2GlobalMap>(entity);
    const auto& structure = registry.get<CContactNodalBasedStructure>(entity);
    // The visit fixes the element type, and with it the number of quadrature points, at compile
    // time.
    std::visit([&](const auto& discretization) {
        AssembleActiveContactElements(discretization, response, map, structure, outputs);
    }, registry.get<CFemSurfaceDiscretization>(entity).value);
}

// The templates are defined in this source, so an element with another number of quadrature points
// needs its own line below before other sources can link against them.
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
