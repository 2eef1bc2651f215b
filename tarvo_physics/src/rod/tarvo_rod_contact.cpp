/*
 * Turns contact energies, forces and force derivatives held per Gauss point into contributions to
 * a rod's nonlinear system, and computes the rod's box from its nodes. AssembleAsyncContact drives
 * a pass: it has the shared response filled, then hands it to AssembleSegmentContactResponse,
 * which picks the quadrature count and gives a batched operation to the load-balancing assembler.
 * The response must be filled before the integration, since the operation only looks values up by
 * sample slot. UpdateBounds stands apart from that path.
 */
#include "rod/tarvo_rod_contact.h"

#include <algorithm>
#include <variant>

#include "tarvo_core/utils/debug_inl.h"

namespace tarvo::rod {

template <int Q>
SegmentContactOp<Q> MakeBatchedSegmentContactOp(Span<const SegmentElement<Q>> elements,
                                                const CDeformablePointAsyncCollisionsResponse& response,
                                                Span<const float> scales) {
    // The closure keeps this pointer and two spans, not copies, so refilling the response changes
    // what an existing operation reads.
    const CDeformablePointAsyncCollisionsResponse* r = &response;
    return [r, elements, scales](const NdArray<int, 8>& ids, Span<const int>, Simd<double, 8>* energy,
                                 NdArray<Simd<float, 8>, 8>* gradient, NdArray<Simd<float, 8>, 64>* hessian,
                                 bool) -> bool {
        using Shape = segment::GaussRule<Q>;
        bool any = false;
        for (int q = 0; q < Q; ++q) {
            // The two linear shape functions sum to one, so the second node's value is derived: a
            // first value of 0.25 gives 0.75, and the point's whole force is shared out between
            // the nodes.
            const float n[2] = {Shape::firstNodeShape[q], 1.0f - Shape::firstNodeShape[q]};
            for (int lane = 0; lane < 8; ++lane) {
                const int e = ids[lane];
                // Slots are laid out element by element with Q entries each: with Q = 2, point 1
                // of element 5 is entry 11. A negative slot marks a point without a response,
                // which must be skipped before the slot is used as an index.
                const int32_t slot = r->sampleSlots[size_t(e) * Q + size_t(q)];
                if (slot < 0) {
                    continue;
                }
                any = true;
                const float scale = scales.empty() ? 1.0f : scales[size_t(e)];
                const float w = elements[size_t(e)].quadratureWeights[q] * scale;
                // A null output means that quantity was not requested; the matching response array
                // is then not read at all.
                if (energy != nullptr) {
                    (*energy)[lane] += double(w) * r->energy[size_t(slot)];
                }
                if (gradient != nullptr) {
                    const NdArray<float, 3>& f = r->force[size_t(slot)];
                    for (int a = 0; a < 2; ++a) {
                        // Four dofs a node but only c = 0..2 are written, so entries 3 and 7 of
                        // the element gradient stay untouched. The minus sign turns a force into
                        // the derivative of an energy.
                        for (int c = 0; c < 3; ++c) {
                            (*gradient)[4 * a + c][lane] += -(w * n[a]) * f[c];
                        }
                    }
                }
                if (hessian != nullptr) {
                    // Nine floats a slot hold the 3 x 3 force derivative by rows: d[3 * c + k] is
                    // force component c against position component k.
                    const float* d = r->dforce.data() + 9 * size_t(slot);
                    for (int a = 0; a < 2; ++a) {
                        for (int b = 0; b < 2; ++b) {
                            const float s = w * n[a] * n[b];
                            for (int c = 0; c < 3; ++c) {
                                // The element Hessian is 8 x 8 by rows. For a = 1, c = 2, b = 0, k
                                // = 1 the entry is 8 * 6 + 1 = 49, row 6 and column 1. Rows and
                                // columns 3 and 7 are not touched.
                                for (int k = 0; k < 3; ++k) {
                                    (*hessian)[8 * (4 * a + c) + 4 * b + k][lane] -= s * d[3 * c + k];
                                }
                            }
                        }
                    }
                }
            }
        }
        return any;
    };
}

// The template's body is in this source file, so other sources can link only against the
// quadrature counts instantiated here: 1, 2 and 3.
template SegmentContactOp<1> MakeBatchedSegmentContactOp<1>(Span<const SegmentElement<1>>,
                                                            const CDeformablePointAsyncCollisionsResponse&,
                                                            Span<const float>);
template SegmentContactOp<2> MakeBatchedSegmentContactOp<2>(Span<const SegmentElement<2>>,
                                                            const CDeformablePointAsyncCollisionsResponse&,
                                                            Span<const float>);
template SegmentContactOp<3> MakeBatchedSegmentContactOp<3>(Span<const SegmentElement<3>>,
                                                            const CDeformablePointAsyncCollisionsResponse&,
                                                            Span<const float>);

void AssembleSegmentContactResponse(const AssemblyParams& params, const CFemSegmentDiscretization& segments,
                                    const CContactLocal2GlobalMap& map, const CContactNodalBasedStructure& structure,
                                    const CDeformablePointAsyncCollisionsResponse& response, CActorSnle& snle) {
    if (response.activeSamples.empty()) {
        return;
    }
    // An empty subset must not reach the assembler, which would take it as a request for every
    // element. The test after the assertion repeats the condition as a plain return, for when the
    // assertion does not stop execution.
    TARVO_ASSERT_MSG(!response.activeElements.empty(),
                     "Cannot view an empty active contact element subset: empty AssemblyActiveSubset means all "
                     "elements.");
    if (response.activeElements.empty()) {
        return;
    }
    const Span<const int> indices =
        map.value.HasPaddedIndices() ? map.value.GetPaddedGlobalIndices() : map.value.GetGlobalIndices();
    // Stays a default view unless the Hessian is requested, so objective or residual passes do not
    // depend on which matrix kind the system holds.
    BlockSparseMatrixView<float, 4> hessian;
    if (params.assembleDResidual) {
        // Any other matrix kind is a std::bad_variant_access for the island assembly.
        hessian = MakeView(std::get<1>(snle.fullDResidual));
    }
    // The operation takes no displacements, because the response already reflects them; an empty
    // state vector stands in for that argument.
    const Matrix<float const, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View> noState;
    const Matrix<float, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View> gradient(
        snle.fullResidual.Data(), snle.fullResidual.Rows());
    const Span<const int> active(response.activeElements.data(), response.activeElements.size());
    const Span<const bool> flags(response.elementIsActive.data(), response.elementIsActive.size());
    // The visit fixes the element type, and with it Q, at compile time. The empty scale span
    // passed to the operation makes every segment's scale 1.
    std::visit(
        [&](const auto& fem) {
            using E = typename std::decay_t<decltype(fem)>::ElementType;
            constexpr int Q = E::kNumQuadraturePoints;
            const SegmentContactOp<Q> op = MakeBatchedSegmentContactOp<Q>(
                Span<const E>(fem.femElements.data(), fem.femElements.size()), response, {});
            // G and H are template parameters of the assembler, so the two run-time flags are
            // mapped onto four instantiations below. The objective and PSD projection remain
            // run-time arguments.
            const auto run = [&]<bool G, bool H>() {
                details::DynamicLoadBalancingAssembly<E, 4, 8, G, H, false>(
                    indices, structure, op, noState, active, flags, params.assembleObjective, params.projectPsd,
                    &snle.objective, gradient, hessian);
            };
            if (params.assembleResidual && params.assembleDResidual) {
                run.template operator()<true, true>();
            } else if (params.assembleResidual) {
                run.template operator()<true, false>();
            } else if (params.assembleDResidual) {
                run.template operator()<false, true>();
            } else {
                // Neither derivative is wanted here, which by the assertion in
                // AssembleAsyncContact leaves the objective alone.
                run.template operator()<false, false>();
            }
        },
        segments.value);
}

void AssembleAsyncContact(const AssemblyParams& params, entt::entity actor, entt::get_t<TagRodActor, TagUseContact>,
                          entt::exclude_t<TagUseVisualMeshContact>, ecs::OptionalTag<TagQueryActiveContacts> query,
                          ecs::CtxGlobal<const CSimulationParams> simulation, const CTimeIntegratorState& integrator,
                          deformable::AsyncContactRead read, const CFemSegmentDiscretization& segments,
                          const CContactLocal2GlobalMap& map, const CContactNodalBasedStructure& structure,
                          const CColliderInfo& colliderInfo,
                          CActiveCollisions<ContactType::Async, TimeStep::Current>& collisions,
                          const CRootTransform& root, CDeformablePointAsyncCollisionsResponse& response,
                          CActorSnle& snle) {
    TARVO_ASSERT_MSG(params.assembleObjective || params.assembleResidual || params.assembleDResidual,
                     "Must assemble something");
    // Clearing matters even though nothing is assembled: the response persists between calls, and
    // old slots would otherwise still describe contacts that have ended.
    if (collisions.value.empty()) {
        response.Clear();
        return;
    }
    deformable::ComputeAsyncContactResponse<CFemSegmentDiscretization, 4>(
        read, actor, simulation->experimentalEval, bool(query), segments, colliderInfo, collisions, integrator, root,
        params, response);
    AssembleSegmentContactResponse(params, segments, map, structure, response, snle);
}

// Whichever time step S the displacements come from, the result goes into the Current volume, so
// the latest call decides the box.
template <TimeStep S>
void UpdateBounds(entt::get_t<TagRodActor>, entt::exclude_t<CFemSurfaceDiscretization>, const CPolylineMesh& polyline,
                  const CFinalDisplacementRef<S>& displacement, const CPointCloudColliderParams* pointCloud,
                  CBoundingVolume<TimeStep::Current>& volume) {
    // Guards against a displacement vector that covers fewer nodes than the polyline: 10 entries
    // cover 10 / 4 = 2 whole nodes. With no node covered, the volume keeps its previous box.
    const int nodes = std::min(polyline.NumNodes(), int(displacement.count / 4));
    if (nodes <= 0) {
        return;
    }
    NdArray<float, 3> lo{};
    NdArray<float, 3> hi{};
    for (int node = 0; node < nodes; ++node) {
        const NdArray<float, 3>& x = polyline.nodes[size_t(node)];
        for (int k = 0; k < 3; ++k) {
            const float p = x[k] + displacement.data[4 * node + k];
            // Node 0 seeds both corners. Starting from the zero initial values would pull the
            // origin into the box: nodes at x = 2 and x = 5 must give 2 to 5, not 0 to 5.
            lo[k] = node == 0 ? p : std::min(lo[k], p);
            hi[k] = node == 0 ? p : std::max(hi[k], p);
        }
    }
    volume.localShape = PaddedBoxOf(lo, hi, pointCloud != nullptr ? pointCloud->radius : 0.0f);
}

template void UpdateBounds<TimeStep::Current>(entt::get_t<TagRodActor>, entt::exclude_t<CFemSurfaceDiscretization>,
                                              const CPolylineMesh&, const CFinalDisplacementRef<TimeStep::Current>&,
                                              const CPointCloudColliderParams*, CBoundingVolume<TimeStep::Current>&);
template void UpdateBounds<TimeStep::StageStart>(entt::get_t<TagRodActor>, entt::exclude_t<CFemSurfaceDiscretization>,
                                                 const CPolylineMesh&,
                                                 const CFinalDisplacementRef<TimeStep::StageStart>&,
                                                 const CPointCloudColliderParams*, CBoundingVolume<TimeStep::Current>&);

} // namespace tarvo::rod
