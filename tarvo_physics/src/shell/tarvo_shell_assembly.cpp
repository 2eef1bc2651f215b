/*
 * Computes a shell actor's energy, residual and Hessian for one implicit stage, and carries its
 * state through the time step. The registry overload of AssembleBody gathers components for the
 * overload that does the work: it builds one element op, runs it over the triangles in batches of
 * eight, then adds external forces. Gravity and inertia give the op only energy and gradient,
 * since their second derivative is covered by the mass matrix. Displacements are in the actor's
 * local frame, so world-space gravity and forces are rotated first. The Entity functions pass
 * shell state to the soft-body versions.
 */
#include "shell/tarvo_shell_assembly.h"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <utility>
#include <variant>

#include "tarvo_core/elements/shell_work.h"
#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/utils/debug_inl.h"

#include "contact/tarvo_point_cloud_contact.h"
#include "soft/tarvo_soft_assembly.h"
#include "system/tarvo_simulation.h"

namespace tarvo::shell {
namespace {

// The shape values of the three-point rule, point by point (the same rule as the mass matrix).
constexpr float kThreePointShape[3][3] = {{1.0f / 6.0f, 2.0f / 3.0f, 1.0f / 6.0f},
                                          {1.0f / 6.0f, 1.0f / 6.0f, 2.0f / 3.0f},
                                          {2.0f / 3.0f, 1.0f / 6.0f, 1.0f / 6.0f}};

// The size is clamped before the cast because a negative one would turn into a huge size_t.
Span<const float> SpanOf(const CTimeSlice<float, DisplacementVectorMetadata<DisplacementLayer::Default>,
                                          TimeStep::StageStart>& slice) {
    return Span<const float>(slice.Data(), size_t(std::max(slice.Size(), 0)));
}
Span<const float> SpanOf(const ShellVelocityStageStart& slice) {
    return Span<const float>(slice.Data(), size_t(std::max(slice.Size(), 0)));
}

} // namespace

// Subtracts the work of gravity, w * rho * g . x, with x the deformed position at the triangle's
// single quadrature point. The displacement is linear over a triangle, so one point integrates
// this exactly. Only the first nine stencil rows, the triangle's own vertices, are read or
// written. The result tells whether anything was added, and is false when neither output is
// wanted.
bool AddGravityTerm(const ElementIds& elementIds, Span<const OnePointTriangle> elements,
                    const StencilVector& displacements, LaneDoubles* energy, StencilVector* gradient,
                    const NdArray<float, 3>& gravity, float density) {
    if (energy == nullptr && gradient == nullptr) {
        return false;
    }
    const float third = 1.0f / 3.0f;
    // Taken as the remainder, not as a third constant, so that the three shape values add up to
    // one.
    const float n0 = 1.0f - third - third;
    NdArray<Lanes, 3> X;
    Lanes w;
    // Gathers one value per lane: lane l holds the triangle elementIds[l], so all eight ids must
    // be valid indices, including those that fill up a last, partial batch.
    for (int l = 0; l < 8; ++l) {
        const OnePointTriangle& element = elements[size_t(elementIds[l])];
        for (int i = 0; i < 3; ++i) {
            X[i][l] = element.quadraturePositions[0][i];
        }
        w[l] = element.quadratureWeights[0];
    }
    const NdArray<float, 3> rhoG{density * gravity[0], density * gravity[1], density * gravity[2]};
    if (energy != nullptr) {
        Lanes work{};
        for (int i = 0; i < 3; ++i) {
            const Lanes x = X[i] + ((n0 * displacements[i] + third * displacements[3 + i]) + third * displacements[6 + i]);
            work = work + rhoG[i] * x;
        }
        // The lanes work in float and only the sum is kept in double, so adding many small element
        // energies loses little.
        const Lanes e = w * work;
        for (int l = 0; l < 8; ++l) {
            (*energy)[l] -= double(e[l]);
        }
    }
    // The energy is linear in the displacements, so its gradient does not depend on them. With w =
    // 0.5, density 2 and g = (0, 0, -10), rhoG[2] is -20 and each vertex's z entry rises by 0.5 *
    // 20 / 3, about 3.33.
    if (gradient != nullptr) {
        const float shape[3] = {n0, third, third};
        for (int v = 0; v < 3; ++v) {
            const Lanes f = w * shape[v];
            for (int c = 0; c < 3; ++c) {
                (*gradient)[3 * v + c] = (*gradient)[3 * v + c] - f * rhoG[c];
            }
        }
    }
    return true;
}

// Adds 0.5 * density * scale times the integral of |u - target| squared over each triangle, and
// its gradient. One function serves two terms: inertia, with the predicted position as target and
// 1 / h^2 as scale, and mass damping, with the stage-start displacement as target and the damping
// rate as scale. The matching Hessian, density * scale times the mass matrix without its density,
// is not added here; the caller puts it in through c_M.
bool AddInertiaTerm(const ElementIds& elementIds, Span<const ThreePointTriangle> elements,
                    const StencilVector& displacements, const NdArray<Lanes, 9>& target, LaneDoubles* energy,
                    StencilVector* gradient, float density, float scale) {
    if (energy == nullptr && gradient == nullptr) {
        return false;
    }
    NdArray<Lanes, 9> diff;
    for (int d = 0; d < 9; ++d) {
        diff[d] = displacements[d] - target[d];
    }
    const float rhoS = density * scale;
    // The squared difference is quadratic over the triangle, which the three-point rule integrates
    // exactly. If all vertices are off by 0.1 along x, dq is (0.1, 0, 0) at each point; with
    // density 2, scale 100 and weights summing to 0.5, the energy is 0.5 * 200 * 0.5 * 0.01 = 0.5.
    for (int q = 0; q < 3; ++q) {
        Lanes wq;
        for (int l = 0; l < 8; ++l) {
            wq[l] = elements[size_t(elementIds[l])].quadratureWeights[q];
        }
        const float* N = kThreePointShape[q];
        NdArray<Lanes, 3> dq;
        for (int c = 0; c < 3; ++c) {
            dq[c] = (N[0] * diff[c] + N[1] * diff[3 + c]) + N[2] * diff[6 + c];
        }
        if (energy != nullptr) {
            const Lanes e = (0.5f * rhoS) * wq * ((dq[0] * dq[0] + dq[1] * dq[1]) + dq[2] * dq[2]);
            for (int l = 0; l < 8; ++l) {
                (*energy)[l] += double(e[l]);
            }
        }
        // The derivative of the energy above by vertex v: the factor 0.5 cancels against the
        // square, and N[v] is the share of the point's displacement that comes from that vertex.
        if (gradient != nullptr) {
            for (int v = 0; v < 3; ++v) {
                const Lanes f = (rhoS * N[v]) * wq;
                for (int c = 0; c < 3; ++c) {
                    (*gradient)[3 * v + c] = (*gradient)[3 * v + c] + f * dq[c];
                }
            }
        }
    }
    return true;
}

// Returns the function that evaluates one batch of eight elements. It copies the scalars but holds
// the map by pointer and the triangles and stage-start values as spans, so all of these must
// outlive it and stay unchanged while it runs. It writes only to its output arguments, which lets
// batches share it.
ShellElementOp MakeBatchedBodyOp(const Local2GlobalMap& map, Span<const OnePointTriangle> onePoint,
                                 Span<const ThreePointTriangle> threePoint, bool useGravity, float membraneLambda,
                                 float membraneMu, float bendingAlpha, float bendingBeta,
                                 const NdArray<float, 3>& localGravity, float density, float h,
                                 Span<const float> u0, Span<const float> vel0, float invH2, float massDampingRate,
                                 float stiffnessDampingRate, bool exactBending) {
    const Local2GlobalMap* mapPtr = &map;
    return [=](const ElementIds& ids, Span<const int> globalIndices, const StencilVector& x, LaneDoubles* energy,
               StencilVector* gradient, StencilMatrix* hessian, bool projectPsd) -> bool {
        // 1. The stencil's node per slot, -1 for a missing neighbour.
        NdArray<int, 6, 8> stencil;
        // A full row has 18 dofs, three per node, so the node is every third dof divided by 3: dof
        // 21 is node 7. A shorter row lacks some neighbours, and its slot list tells where each
        // entry belongs: slot 15 is stencil node 5. Slots not named there keep the -1 set first.
        for (int l = 0; l < 8; ++l) {
            const Span<const int> global = mapPtr->GetGlobalIndices(ids[l]);
            if (global.size() == 18) {
                for (int k = 0; k < 6; ++k) {
                    stencil(k, l) = global[size_t(3 * k)] / 3;
                }
            } else {
                const Span<const int> slots = mapPtr->GetStencilIndices(ids[l]);
                for (int k = 0; k < 6; ++k) {
                    stencil(k, l) = -1;
                }
                for (size_t j = 0; j < global.size(); j += 3) {
                    stencil(slots[j] / 3, l) = global[j] / 3;
                }
            }
        }
        // 2. Stage-start rows, only as many as the damping terms read.
        const int rows = stiffnessDampingRate > 0.0f ? 18 : (massDampingRate > 0.0f ? 9 : 0);
        StencilVector start{};
        for (int i = 0; i < rows; ++i) {
            for (int l = 0; l < 8; ++l) {
                const int node = stencil(i / 3, l);
                // A missing neighbour has no dofs to read, and its -1 would index before the
                // array.
                start[i][l] = node < 0 ? 0.0f : u0[size_t(3 * node + i % 3)];
            }
        }
        bool result = false;
        // 3. Gravity, inertia and mass damping: their Hessian is the mass-matrix part.
        if (energy != nullptr || gradient != nullptr) {
            if (useGravity) {
                result |= AddGravityTerm(ids, onePoint, x, energy, gradient, localGravity, density);
            }
            // Where the vertices would be after h at their stage-start velocity with no forces
            // acting; inertia pulls towards it. The index rows are 18 wide here for every element,
            // unlike the map's own rows above, and their first nine entries are the triangle's
            // vertices.
            NdArray<Lanes, 9> predicted;
            for (int r = 0; r < 9; ++r) {
                for (int l = 0; l < 8; ++l) {
                    const size_t d = size_t(globalIndices[size_t(18 * ids[l] + r)]);
                    predicted[r][l] = u0[d] + h * vel0[d];
                }
            }
            result |= AddInertiaTerm(ids, threePoint, x, predicted, energy, gradient, density, invH2);
            // The rate is the coefficient divided by h, so the gradient, rate * (u - u0), is the
            // coefficient times the mean velocity of the stage. The first nine gathered rows are
            // enough, and they are filled whenever this rate is positive.
            if (massDampingRate > 0.0f) {
                NdArray<Lanes, 9> startRows;
                for (int r = 0; r < 9; ++r) {
                    startRows[r] = start[r];
                }
                result |= AddInertiaTerm(ids, threePoint, x, startRows, energy, gradient, density, massDampingRate);
            }
        }
        // 4. Membrane and bending.
        const Span<const NdArray<float, 3>> rest = onePoint.empty() ? Span<const NdArray<float, 3>>{} : onePoint[0].nodes;
        result |= fem::ShellWork<8>(stencil, rest, x, energy, gradient, hessian, membraneLambda, membraneMu,
                                    bendingAlpha, bendingBeta, projectPsd, stiffnessDampingRate,
                                    stiffnessDampingRate > 0.0f ? &start : nullptr, exactBending, true);
        return result;
    };
}

// Subtracts the work F . u from the objective and F from the residual. The forces are given in
// world axes, one value per dof, and are turned into the local frame here. There is no Hessian
// part, because the work is linear in u. Entries that name the same dof add up.
void AddExternalForces(const CExternalForces& forces, const TransformRT& worldFromLocal,
                       ConstFloatColumn displacements, double* objective, FloatColumn* residual) {
    // Lists of unequal length are read up to the shorter one.
    const int n = int(std::min(forces.dofs.size(), forces.forces.size()));
    if ((objective == nullptr && residual == nullptr) || n < 1) {
        return;
    }
    const Quaternion toLocal = worldFromLocal.rotation.Conjugate();
    const float* u = displacements.Data();
    int i = 0;
    while (i < n) {
        const int d = forces.dofs[size_t(i)];
        const int p = d / 3;
        const int c = d - 3 * p;
        NdArray<float, 3> f{0.0f, 0.0f, 0.0f};
        int step = 1;
        // Three neighbouring entries for x, y and z of one node are rotated together; anything
        // else goes one component at a time. For dofs {6, 7, 8, 10}, the first three form node 2's
        // force, and 10 is node 3's y alone. As rotation is linear, both ways give the same sum up
        // to rounding.
        if (c == 0 && i + 2 < n && forces.dofs[size_t(i + 1)] == 3 * p + 1 && forces.dofs[size_t(i + 2)] == 3 * p + 2) {
            f = {forces.forces[size_t(i)], forces.forces[size_t(i + 1)], forces.forces[size_t(i + 2)]};
            step = 3;
        } else {
            // A lone world component can still reach all three local axes once rotated, so the
            // code below always handles the whole node.
            f[c] = forces.forces[size_t(i)];
        }
        const NdArray<float, 3> F = toLocal.Rotate(f);
        if (objective != nullptr) {
            const float work = (F[0] * u[3 * p] + F[1] * u[3 * p + 1]) + F[2] * u[3 * p + 2];
            *objective -= double(work);
        }
        if (residual != nullptr) {
            float* r = residual->Data();
            for (int j = 0; j < 3; ++j) {
                r[3 * p + j] -= F[j];
            }
        }
        i += step;
    }
}

// Assembles the outputs that params asks for. The order matters: scale factors, then the mass part
// of the Hessian, then the element pass that adds to it, and external forces last. Both
// displacement and stage-start values must already be set for the current stage.
void AssembleBody(const AssemblyParams& params, ShellFilter, ecs::CtxGlobal<CSceneGravity const> gravity,
                  ecs::OptionalTag<TagUseGravity> useGravity, const CLocal2GlobalMap& map,
                  const CNodalBasedStructure& structure, const FemDiscretization<OnePointTriangle>& onePoint,
                  const FemDiscretization<ThreePointTriangle>& threePoint, const CRootTransform& root,
                  const CShellMaterialParams& material, const CTimeIntegratorState& intState,
                  const ShellDisplacement& current, const ShellDisplacementStageStart& stageStart,
                  const ShellVelocityStageStart& stageStartVelocity, const CMassMatrix& massMatrix,
                  const CExternalForces& externalForces, CActorSnle& snle, bool exactBendingHessian,
                  CShellElementResults* results) {
    const float h = intState.stageStepSize;
    // The stage terms divide by h; every stage sets a positive one before its solve.
    TARVO_ASSERT_MSG(h > 0.0f && std::isfinite(h), "A shell is assembled only during a stage of positive length.");
    if (!(h > 0.0f && std::isfinite(h))) {
        return;
    }
    // With h = 0.01 and a mass damping coefficient of 0.5, invH2 is 10000, a is 50 and cM is
    // 10050. cM is the total factor on the mass matrix in the Hessian, so it must match the two
    // scales the op passes to AddInertiaTerm; otherwise the Hessian no longer fits the residual.
    const float invH2 = 1.0f / (h * h);
    const float a = material.massDampingCoefficient > 0.0f ? material.massDampingCoefficient / h : 0.0f;
    const float b = material.stiffnessDampingCoefficient > 0.0f ? material.stiffnessDampingCoefficient / h : 0.0f;
    const float cM = invH2 + a;
    if (params.assembleObjective) {
        snle.objective = 0.0;
    }
    const bool any = params.assembleObjective || params.assembleResidual || params.assembleDResidual;
    // Tested for any request, so a matrix without a value is reported even when only the objective
    // or residual is wanted.
    if (any && snle.fullDResidual.valueless_by_exception()) {
        throw std::bad_variant_access();
    }
    // With results the element pass sets the residual and the Hessian itself, its first write of
    // each entry starting from zero and c_M M: no separate pass over the matrix.
    details::UnsetOutputs unset;
    const details::ElementSlotPlan<6>* plan =
        soft::PlanBodyPass<6>(results != nullptr && any ? &results->slots : nullptr, map.value, structure, massMatrix,
                              cM, params.assembleResidual, params.assembleDResidual, snle, unset);
    // Runs only if the element pass does not set the Hessian itself. It overwrites what the last
    // assembly left, so it has to come before the elements add their part.
    if (params.assembleDResidual && !unset.hessian) {
        auto& block = std::get<OwningBlockSparseMatrix<3>>(snle.fullDResidual);
        Span<float> values(block._v.data(), block._v.size());
        const float* mass = massMatrix.values.data();
        ParallelForRange("shell::AssembleBody mass", 0, int(values.size()), 150000, INT_MAX, [&](int begin, int end) {
            if (cM != 0.0f) {
                // Entry i of the mass matrix goes to entry i of the Hessian, which is right only
                // if both store the same blocks in the same order. Equal size is what can be
                // checked cheaply.
                TARVO_ASSERT_MSG(values.size() == massMatrix.values.size(), "Size mismatch.");
                if (values.size() != massMatrix.values.size()) {
                    return;
                }
                for (int i = begin; i < end; ++i) {
                    values[size_t(i)] = cM * mass[i];
                }
            } else {
                // cM is zero when h * h overflows and there is no mass damping, as with h = 1e20;
                // the old values still have to be cleared.
                std::fill(values.begin() + begin, values.begin() + end, 0.0f);
            }
        });
    }
    const ConstFloatColumn u(current.Data(), current.Size());
    if (any) {
        const Simd<float, 4>& g = gravity->value;
        // Rest positions and displacements are local, so gravity is turned by the inverse of the
        // actor's rotation. It therefore changes when the actor's root turns, even under constant
        // world gravity.
        const NdArray<float, 3> localGravity = root.worldFromLocal.rotation.Conjugate().Rotate({g[0], g[1], g[2]});
        const Span<const OnePointTriangle> one(onePoint.femElements.data(), onePoint.femElements.size());
        const Span<const ThreePointTriangle> three(threePoint.femElements.data(), threePoint.femElements.size());
        const ShellElementOp op = MakeBatchedBodyOp(
            map.value, one, three, bool(useGravity), material.membraneLambda, material.membraneMu,
            material.bendingAlpha, material.bendingBeta, localGravity, material.density, h, SpanOf(stageStart),
            SpanOf(stageStartVelocity), invH2, a, b, exactBendingHessian);
        AssemblyOutputs outputs = OutputsOf(params, snle);
        outputs.hessianWrittenOver = true;
        ElementPassResults<18>* stored = nullptr;
        // A pass with the Hessian evaluates every term and leaves the stored ones alone: it neither
        // compares nor records the values.
        if (results != nullptr && params.gradTarget == GradTarget::CurrentState && !outputs.assemDRes) {
            stored = &results->results;
            // All scalars that shape an element's value, compared as raw bits so that any change
            // counts, even from 0 to -0. The two damping entries are the rates already divided by
            // h. A new scalar input to the op must be added here too, or values stored under its
            // old setting could be taken as current.
            const std::array<uint32_t, 13> settings = {
                std::bit_cast<uint32_t>(h), uint32_t(bool(useGravity)), std::bit_cast<uint32_t>(localGravity[0]),
                std::bit_cast<uint32_t>(localGravity[1]), std::bit_cast<uint32_t>(localGravity[2]),
                std::bit_cast<uint32_t>(material.membraneLambda), std::bit_cast<uint32_t>(material.membraneMu),
                std::bit_cast<uint32_t>(material.bendingAlpha), std::bit_cast<uint32_t>(material.bendingBeta),
                std::bit_cast<uint32_t>(material.density), std::bit_cast<uint32_t>(a), std::bit_cast<uint32_t>(b),
                uint32_t(exactBendingHessian)};
            const Span<const int> indices =
                map.value.HasPaddedIndices() ? map.value.GetPaddedGlobalIndices() : map.value.GetGlobalIndices();
            stored->Prepare(Span<const uint32_t>(settings.data(), settings.size()),
                            {SpanOf(stageStart), SpanOf(stageStartVelocity)},
                            Span<const float>(current.Data(), size_t(std::max(current.Size(), 0))), indices,
                            structure.GetNumElements());
        }
        details::RunElementAssembly<fem::ShellStencilElement, true>(map.value, structure, op, u, outputs, {}, stored,
                                                                    plan, unset);
    }
    // Comes after the element pass because that pass may set the residual from zero, which would
    // wipe out forces added earlier. It also runs when the stored element values were used, as
    // these do not include external forces.
    if (!externalForces.dofs.empty()) {
        FloatColumn residual(snle.fullResidual.Data(), snle.fullResidual.Rows());
        AddExternalForces(externalForces, root.worldFromLocal, u, params.assembleObjective ? &snle.objective : nullptr,
                          params.assembleResidual ? &residual : nullptr);
    }
}

// The energy and gradient targets are set in any case and the flags say which of them to use. The
// matrix is fetched only on request, since std::get throws if the variant holds another kind.
AssemblyOutputs OutputsOf(const AssemblyParams& params, ActorSnle& snle) {
    AssemblyOutputs outputs;
    outputs.energy = &snle.objective;
    outputs.gradient = FloatColumn(snle.fullResidual.Data(), snle.fullResidual.Rows());
    if (params.assembleDResidual) {
        outputs.hessian = MakeView(std::get<OwningBlockSparseMatrix<3>>(snle.fullDResidual));
    }
    outputs.assemObj = params.assembleObjective;
    outputs.assemRes = params.assembleResidual;
    outputs.assemDRes = params.assembleDResidual;
    outputs.projectPsd = params.projectPsd;
    return outputs;
}

// Finds the components of one entity and calls the overload above. It returns false, with nothing
// written, if a required component or the scene's gravity is absent; true means the call was made,
// not that a stage with a usable step length was assembled.
bool AssembleBody(const AssemblyParams& params, entt::basic_registry<entt::entity>& registry, entt::entity entity) {
    // Looked up by hand: no storage is created from a worker.
    if (!registry.all_of<TagShellActor, CLocal2GlobalMap, CNodalBasedStructure, FemDiscretization<OnePointTriangle>,
                         FemDiscretization<ThreePointTriangle>, CRootTransform, CShellMaterialParams,
                         CTimeIntegratorState, ShellDisplacement, ShellDisplacementStageStart,
                         ShellVelocityStageStart, CMassMatrix, CExternalForces, CActorSnle>(entity)) {
        return false;
    }
    // Needed even for an actor without TagUseGravity, because the overload takes it as a plain
    // argument.
    const auto* gravity = registry.ctx().find<CSceneGravity>();
    if (gravity == nullptr) {
        return false;
    }
    // Optional, as are the stored element results: without the parameters the exact bending
    // Hessian stays off, and without the results every pass evaluates all elements.
    const auto* simulation = registry.ctx().find<CSimulationParams>();
    AssembleBody(params, ShellFilter{}, ecs::CtxGlobal<CSceneGravity const>(*gravity),
                 ecs::OptionalTag<TagUseGravity>(registry.all_of<TagUseGravity>(entity)),
                 registry.get<CLocal2GlobalMap>(entity), registry.get<CNodalBasedStructure>(entity),
                 registry.get<FemDiscretization<OnePointTriangle>>(entity),
                 registry.get<FemDiscretization<ThreePointTriangle>>(entity), registry.get<CRootTransform>(entity),
                 registry.get<CShellMaterialParams>(entity), registry.get<CTimeIntegratorState>(entity),
                 registry.get<ShellDisplacement>(entity), registry.get<ShellDisplacementStageStart>(entity),
                 registry.get<ShellVelocityStageStart>(entity), registry.get<CMassMatrix>(entity),
                 registry.get<CExternalForces>(entity), registry.get<CActorSnle>(entity),
                 simulation != nullptr && simulation->experimentalEval.exactBendingHessian,
                 registry.try_get<CShellElementResults>(entity));
    return true;
}

// ---- step and stage systems

void EntityIncrementStep(ShellFilter, const ShellDisplacement& current, ShellVelocity& currentVelocity,
                         ShellDisplacementPrevious& previous, ShellVelocityPrevious& previousVelocity) {
    // The shell's state has the same layout of nodal displacements and velocities, so the
    // soft-body code does the work. The filter tags carry no data and are simply made on the spot.
    soft::EntityIncrementStep(soft::SoftFilter{}, soft::NotRom{}, current, currentVelocity, previous, previousVelocity);
}

void EntityPreFirstStage(ShellFilter, const CTimeIntegratorState& intState, const ShellDisplacementPrevious& previous,
                         const ShellVelocityPrevious& previousVelocity, CIntegrationDisplacementSlices& displacements,
                         ShellVelocitySlices& velocities) {
    soft::EntityPreFirstStage(soft::SoftFilter{}, soft::NotRom{}, intState, previous, previousVelocity, displacements, velocities);
}

void EntityPreStage(ShellFilter, const CTimeIntegratorState& intState,
                    const CIntegrationDisplacementSlices& displacements, const ShellVelocitySlices& velocities,
                    ShellDisplacementStageStart& stageStart, ShellVelocityStageStart& stageStartVelocity) {
    // Turns the slices into the stage-start displacement and velocity, which the op uses for the
    // inertia target and the damping terms. It must therefore run before the stage's first
    // assembly.
    soft::EntityPreStage(soft::SoftFilter{}, soft::NotRom{}, intState, displacements, velocities, stageStart, stageStartVelocity);
}

void EntityPostStage(ShellFilter, const CConvergenceStatus& status, const CTimeIntegratorState& intState,
                     const ShellDisplacementStageStart& stageStart, const ShellVelocityStageStart& stageStartVelocity,
                     ShellDisplacement& current, ShellVelocity& currentVelocity,
                     CIntegrationDisplacementSlices& displacements, ShellVelocitySlices& velocities) {
    // Takes the solved displacement together with the stage-start pair and updates the velocity
    // and the slices that later stages read.
    soft::EntityPostStage(soft::SoftFilter{}, soft::NotRom{}, status, intState, stageStart, stageStartVelocity,
                          current, currentVelocity, displacements, velocities);
}

void EntityPostLastStage(ShellFilter, const CTimeIntegratorState& intState, ShellDisplacement& current,
                         ShellVelocity& currentVelocity, const CIntegrationDisplacementSlices& displacements,
                         const ShellVelocitySlices& velocities) {
    soft::EntityPostLastStage(soft::SoftFilter{}, soft::NotRom{}, intState, current, currentVelocity, displacements, velocities);
}

void EntityPostNewSolution(ConstDenseVectorViewOf<float> solution, ShellFilter, const CDofOffset& offset,
                           const CActorDofInfo& info, ShellDisplacement& current) {
    // Updates the displacement that the next assembly reads as its current state.
    soft::EntityPostNewSolution(solution, offset, info, current);
}

void EntityPostNewIncrement(ConstDenseVectorViewOf<float> solution, ConstDenseVectorViewOf<float> increment,
                            ShellFilter, const CDofOffset& offset, const CActorDofInfo& info,
                            ShellDisplacement& current) {
    soft::EntityPostNewIncrement(solution, increment, offset, info, current);
}

// Computes the local box around the deformed vertices. S selects which displacement is used, but
// the result goes to the current volume in either case. The mesh pointer must not be null.
template <TimeStep S>
void UpdateBounds(ShellFilter, const CTriangularMesh& mesh, const CFinalDisplacementRef<S>& displacement,
                  const CPointCloudColliderParams* pointCloud, CBoundingVolume<TimeStep::Current>& volume) {
    const std::vector<NdArray<float, 3>>& rest = mesh.mesh->GetCoordinates();
    // Whole nodes only: a count of 7 covers 2 nodes. Vertices past that stay at their rest
    // position.
    const int64_t nodes = displacement.count / 3;
    NdArray<float, 3> lo{};
    NdArray<float, 3> hi{};
    for (size_t node = 0; node < rest.size(); ++node) {
        NdArray<float, 3> p = rest[node];
        if (int64_t(node) < nodes) {
            for (int k = 0; k < 3; ++k) {
                p[k] += displacement.data[3 * node + k];
            }
        }
        // The first vertex sets both corners, so the box does not have to contain the origin. A
        // mesh without vertices keeps both corners at zero.
        for (int k = 0; k < 3; ++k) {
            lo[k] = node == 0 ? p[k] : std::min(lo[k], p[k]);
            hi[k] = node == 0 ? p[k] : std::max(hi[k], p[k]);
        }
    }
    // With a point-cloud collider the vertices act with a radius, so the box is padded by it;
    // without one the padding is zero.
    volume.localShape = PaddedBoxOf(lo, hi, pointCloud != nullptr ? pointCloud->radius : 0.0f);
}

// The template's body is in this source file, so other files can link only against the time steps
// instantiated here. Another value of S needs its own line.
template void UpdateBounds<TimeStep::Current>(ShellFilter, const CTriangularMesh&,
                                              const CFinalDisplacementRef<TimeStep::Current>&,
                                              const CPointCloudColliderParams*, CBoundingVolume<TimeStep::Current>&);
template void UpdateBounds<TimeStep::StageStart>(ShellFilter, const CTriangularMesh&,
                                                 const CFinalDisplacementRef<TimeStep::StageStart>&,
                                                 const CPointCloudColliderParams*,
                                                 CBoundingVolume<TimeStep::Current>&);

} // namespace tarvo::shell
