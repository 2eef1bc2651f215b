/*
 * Evaluates the contact response of a deformable actor and gathers it per sample in the actor's
 * own frame. UpdateAsyncContactResponse collects the components and hands them to
 * ComputeAsyncContactResponse, which resets the response, then evaluates one collision after
 * another into a shared scratch buffer. AddAsyncCollisionResponse turns those results from the
 * collider's frame back to the actor's and adds them through AddSampleResponse, which keeps a
 * compact list of touched samples and elements. The reset has to come first, since it sizes the
 * lookup tables that the additions index.
 */
#include "deformable/tarvo_deformable_response.h"

#include "deformable/tarvo_deformable_contact_jacobians.h"
#include "deformable/tarvo_deformable_normals.h"
#include "actor/tarvo_query.h"
#include "system/tarvo_simulation.h"

#include <algorithm>
#include <type_traits>
#include <variant>

namespace tarvo {

// Prepares the tables for a new pass. When the size is unchanged, just the entries touched by the
// last pass are put back, so the cost follows the number of contacts and not the mesh size.
// Negative counts are treated as zero.
void CDeformablePointAsyncCollisionsResponse::Reset(int32_t numElements, int32_t numSamplesPerElement) {
    samplesPerElement = numSamplesPerElement;
    const size_t numSamples = size_t(std::max(numElements, 0)) * size_t(std::max(numSamplesPerElement, 0));
    if (sampleSlots.size() == numSamples) {
        // Has to run before activeSamples is cleared below, because that list is the record of
        // which slots are in use. Slots are indexed by sample alone, so a change from 100 x 3 to
        // 150 x 2 samples can keep the table.
        for (const int32_t s : activeSamples) {
            sampleSlots[size_t(s)] = -1;
        }
    } else {
        sampleSlots.Clear();
        sampleSlots.Resize(numSamples, -1);
    }
    activeSamples.Clear();
    energy.Clear();
    force.Clear();
    dforce.Clear();
    const size_t n = size_t(std::max(numElements, 0));
    if (elementIsActive.size() == n) {
        // Same scheme for the elements, with its own size test because the element count can
        // change while the sample count does not.
        for (const int32_t e : activeElements) {
            elementIsActive[size_t(e)] = false;
        }
    } else {
        elementIsActive.Clear();
        elementIsActive.Resize(n, false);
    }
    activeElements.Clear();
    // An element enters the list at most once per pass, so this capacity is enough for the whole
    // pass.
    activeElements.Reserve(n);
}

// Adds one sample's contribution, creating its entry on first contact and summing on later ones. A
// null pointer means that quantity is not being assembled. The same pointers have to be non-null
// throughout a pass: entry k of energy and force, and the nine floats from 9k in dforce, belong to
// activeSamples[k], and a skipped push would shift the entries after it.
void CDeformablePointAsyncCollisionsResponse::AddSampleResponse(int32_t sample, const double* sampleEnergy,
                                                                const NdArray<float, 3>* sampleForce,
                                                                const NdArray<Simd<float, 4>, 3>* sampleDForce) {
    TARVO_ASSERT_MSG(sample >= 0 && size_t(sample) < sampleSlots.size(), "Sample outside the discretization");
    if (sample < 0 || size_t(sample) >= sampleSlots.size()) {
        return;
    }
    // Held by reference, so that the assignment below records the new slot in the table.
    int32_t& slot = sampleSlots[size_t(sample)];
    if (slot < 0) {
        slot = int32_t(activeSamples.size());
        activeSamples.push_back(sample);
        if (sampleEnergy != nullptr) {
            energy.push_back(*sampleEnergy);
        }
        if (sampleForce != nullptr) {
            force.push_back(*sampleForce);
        }
        if (sampleDForce != nullptr) {
            // Stored row by row as nine plain floats; the fourth lane of each row is dropped.
            for (size_t i = 0; i < 3; ++i) {
                for (size_t j = 0; j < 3; ++j) {
                    dforce.push_back((*sampleDForce)[i][j]);
                }
            }
        }
    } else {
        const size_t k = size_t(slot);
        if (sampleEnergy != nullptr && k < energy.size()) {
            energy[k] += *sampleEnergy;
        }
        if (sampleForce != nullptr && k < force.size()) {
            for (size_t i = 0; i < 3; ++i) {
                force[k][i] += (*sampleForce)[i];
            }
        }
        // The bound test skips a quantity that has no entry for this slot. For slot 2, entry (1,
        // 2) sits at 18 + 3 + 2 = 23.
        if (sampleDForce != nullptr && 9 * k < dforce.size()) {
            for (size_t i = 0; i < 3; ++i) {
                for (size_t j = 0; j < 3; ++j) {
                    dforce[9 * k + 3 * i + j] += (*sampleDForce)[i][j];
                }
            }
        }
    }
    // With 3 samples per element, sample 7 belongs to element 2. The fallback avoids a division by
    // zero.
    const int32_t element = samplesPerElement > 0 ? sample / samplesPerElement : 0;
    // The flag keeps an element from being listed again when a second of its samples is touched.
    if (size_t(element) < elementIsActive.size() && !elementIsActive[size_t(element)]) {
        elementIsActive[size_t(element)] = true;
        activeElements.push_back(element);
    }
}

// Empties the lookup tables as well, unlike Reset, so the response reports no contact and the next
// Reset for a non-empty mesh fills them anew.
void CDeformablePointAsyncCollisionsResponse::Clear() {
    energy.Clear();
    force.Clear();
    dforce.Clear();
    activeSamples.Clear();
    sampleSlots.Clear();
    samplesPerElement = 0;
    activeElements.Clear();
    elementIsActive.Clear();
}

namespace deformable {
namespace {

using Rows = NdArray<Simd<float, 4>, 3>;

} // namespace

// Merges the assembly settings and the experimental ones into the configuration shared by the
// actor's collisions. Stage displacements are not set here, since they differ from one collision
// to the next.
ContactEvalConfig MakeAsyncContactConfig(const AssemblyParams& params, const ExperimentalEvalParams& eval,
                                         ColliderType ownCollider, bool shellOrRod) {
    ContactEvalConfig config;
    config.assemblyFlag = params.projectPsd;
    config.usePaddedThreshold = ownCollider == ColliderType::None || ownCollider == ColliderType::PointCloud;
    config.checkNormalAlignment = !shellOrRod;
    config.explicitNormals = eval.explicitNormals;
    config.fadeFriction = eval.fadeFriction;
    config.implicitNormalForceForDissipation = eval.implicitNormalForceForDissipation;
    config.fittedFrictionHessian = params.saturationHessian.contactFriction;
    config.frictionModel = int32_t(eval.frictionModel);
    return config;
}

void AddAsyncCollisionResponse(ActiveCollision& collision, const ContactParams& pairParams,
                               const ContactEvalConfig& config, float dt, const AssemblyParams& params,
                               const Quaternion& rootRotation, bool queryActiveContacts,
                               CollisionResponseResult& scratch, CDeformablePointAsyncCollisionsResponse& response) {
    ContactDetectionResult& result = collision.result;
    const int k = int(result.sampleIndices.size());
    if (k == 0) {
        return;
    }
    // Normals and response have to use the same collider pose, so this choice follows the
    // explicitNormals switch just as the normal setup does.
    const DynamicArray<Rows>& rotColliderFromWorld =
        config.explicitNormals ? result.stageStartColliderRotations : result.colliderRotations;
    TARVO_ASSERT_MSG(isize(rotColliderFromWorld) == 1,
                     "Collider transform must be shared by all sample points for async contact.");
    // Nothing to turn the response with: the collision is left out rather than read past its list.
    if (rotColliderFromWorld.empty()) {
        return;
    }
    const bool withEnergy = params.assembleObjective;
    const bool withForce = params.assembleResidual;
    const bool withDForce = params.assembleDResidual;
    // The scratch buffer is reused between collisions, so it is sized to this one's k samples
    // before the evaluation fills it.
    scratch.Resize(k, withEnergy, withForce, withDForce);
    ComputeCollisionResponseRange<GradTarget::CurrentState>({0, k}, result, pairParams, config, dt, withEnergy,
                                                            withForce, withDForce, scratch);
    // The copy is taken before the loop below turns the forces in place, so the stored forces stay
    // in the collider's frame.
    if (withForce && queryActiveContacts) {
        result.forcePerUnitArea.Resize(size_t(k));
        for (int j = 0; j < k; ++j) {
            result.forcePerUnitArea[size_t(j)] = scratch.force[size_t(j)];
        }
    }
    // M = Rc R takes actor-frame vectors to the collider's frame.
    const Rows& rc = rotColliderFromWorld[0];
    const Rows r = RotationRowsOf(rootRotation);
    float m[3][3];
    for (size_t a = 0; a < 3; ++a) {
        for (size_t b = 0; b < 3; ++b) {
            m[a][b] = rc[a][0] * r[0][b] + rc[a][1] * r[1][b] + rc[a][2] * r[2][b];
        }
    }
    for (int j = 0; j < k; ++j) {
        NdArray<float, 3>* f = withForce ? &scratch.force[size_t(j)] : nullptr;
        Rows* d = withDForce ? &scratch.dforce[size_t(j)] : nullptr;
        if (f != nullptr) {
            // The copy is needed because the result overwrites *f while its old components are
            // still being read. M is a rotation, so its transpose undoes it: with M a quarter turn
            // about z, the collider-frame force (0, 1, 0) becomes (1, 0, 0).
            const NdArray<float, 3> v = *f;
            for (size_t a = 0; a < 3; ++a) {
                (*f)[a] = m[0][a] * v[0] + m[1][a] * v[1] + m[2][a] * v[2];
            }
        }
        if (d != nullptr) {
            // A matrix changes frame from both sides, as M^T D M. The product D M goes into a
            // temporary first, since the second step writes over D.
            float dm[3][3];
            for (size_t a = 0; a < 3; ++a) {
                for (size_t b = 0; b < 3; ++b) {
                    dm[a][b] = (*d)[a][0] * m[0][b] + (*d)[a][1] * m[1][b] + (*d)[a][2] * m[2][b];
                }
            }
            for (size_t a = 0; a < 3; ++a) {
                for (size_t b = 0; b < 3; ++b) {
                    (*d)[a][b] = m[0][a] * dm[0][b] + m[1][a] * dm[1][b] + m[2][a] * dm[2][b];
                }
                (*d)[a][3] = 0.0f;
            }
        }
        // Samples hit by several colliders are summed here. That works because the contributions
        // have been brought from their separate collider frames to the one actor frame.
        response.AddSampleResponse(result.sampleIndices[size_t(j)], withEnergy ? &scratch.energy[size_t(j)] : nullptr,
                                   f, d);
    }
}

namespace {

// M = Rc R, which takes actor-frame vectors to the collider's frame.
Rows ActorToColliderRows(const Rows& rc, const Quaternion& rootRotation) {
    const Rows r = RotationRowsOf(rootRotation);
    Rows m{};
    for (size_t a = 0; a < 3; ++a) {
        for (size_t b = 0; b < 3; ++b) {
            m[a][b] = rc[a][0] * r[0][b] + rc[a][1] * r[1][b] + rc[a][2] * r[2][b];
        }
    }
    return m;
}

// Sample s = Q e + q moved by sum_a N_a(q) (u_a - u0_a), turned by m; false when a sample or a
// node does not fit the views.
template <typename Discretization>
bool SampleStageDisplacements(const Discretization& discretization, const StageDisplacementViews& stage,
                              int nodeDofs, const Rows& m, const ContactDetectionResult& result,
                              DynamicArray<NdArray<float, 3>>& out) {
    // The visit fixes the element type, and with it the point and node counts, at compile time.
    // The lambda's return value becomes the function's result.
    return std::visit(
        [&](const auto& fem) {
            using E = typename std::decay_t<decltype(fem)>::ElementType;
            using Traits = dmap::QuadElementTraits<E>;
            constexpr int Q = Traits::kPoints;
            const size_t n = result.sampleIndices.size();
            // The list is sized before the samples are checked, so after a false return its
            // contents are incomplete and must not be used.
            out.Resize(n);
            for (size_t j = 0; j < n; ++j) {
                const int32_t s = result.sampleIndices[j];
                if (s < 0 || size_t(s / Q) >= fem.femElements.size()) {
                    return false;
                }
                // With 3 points per element, sample 7 is point 1 of element 2.
                const E& element = fem.femElements[size_t(s / Q)];
                float d[3] = {0.0f, 0.0f, 0.0f};
                for (int a = 0; a < Traits::kNodes; ++a) {
                    // Nodes are nodeDofs floats apart and the position comes first. With a stride
                    // of 4, node 5 starts at 20; floats 20 to 22 are read and the fourth dof at 23
                    // is left alone.
                    const int64_t at = int64_t(nodeDofs) * int64_t(Traits::Node(element, a));
                    // One test covers both arrays, so now and stageStart have to hold the same
                    // count of floats. The caller that builds the views checks this.
                    if (at < 0 || at + 3 > int64_t(stage.count)) {
                        return false;
                    }
                    const float w = Traits::Weight(element, s % Q, a);
                    for (size_t c = 0; c < 3; ++c) {
                        // The weights of a point sum to one, so nodes that all move by the same
                        // vector move the sample by that vector.
                        d[c] += w * (stage.now[size_t(at) + c] - stage.stageStart[size_t(at) + c]);
                    }
                }
                for (size_t a = 0; a < 3; ++a) {
                    // A displacement is a difference of positions, so it is rotated without any
                    // translation.
                    out[j][a] = m[a][0] * d[0] + m[a][1] * d[1] + m[a][2] * d[2];
                }
            }
            return true;
        },
        discretization.value);
}

} // namespace

template <typename Discretization, int NodeDofs>
void ComputeAsyncContactResponse(const AsyncContactRead& read, entt::entity actor, const ExperimentalEvalParams& eval,
                                 bool queryActiveContacts, const Discretization& discretization,
                                 const CColliderInfo& colliderInfo,
                                 CActiveCollisions<ContactType::Async, TimeStep::Current>& collisions,
                                 const CTimeIntegratorState& integrator, const CRootTransform& root,
                                 const AssemblyParams& params, CDeformablePointAsyncCollisionsResponse& response,
                                 const StageDisplacementViews& stage) {
    const bool shellOrRod = read.any_of<const TagShellActor, const TagRodActor>(actor);
    const ContactEvalConfig config = MakeAsyncContactConfig(params, eval, colliderInfo.type, shellOrRod);
    std::visit(
        [&](const auto& fem) {
            using E = typename std::decay_t<decltype(fem)>::ElementType;
            // Uses the sample count of the element type held by the variant, so that the response
            // splits sample numbers into elements the same way the detection record does.
            response.Reset(int32_t(fem.femElements.size()), E::kNumQuadraturePoints);
        },
        discretization.value);
    // Sized once for the largest collision, so nothing grows inside the loop.
    CollisionResponseResult scratch;
    size_t largest = 0;
    for (const ActiveCollision& c : collisions.value) {
        largest = std::max(largest, c.result.sampleIndices.size());
    }
    if (largest > 0) {
        // Memory is set aside just for the quantities this assembly asks for.
        if (params.assembleObjective) {
            scratch.energy.Reserve(largest);
        }
        if (params.assembleResidual) {
            scratch.force.Reserve(largest);
        }
        if (params.assembleDResidual) {
            scratch.dforce.Reserve(largest);
        }
    }
    // The detection places a deformable actor's samples by its root of now at the stage start as
    // well, so against a collider that does not move the nodes' motion is all the samples'.
    const bool fromNodes = !config.explicitNormals && stage.now != nullptr && stage.stageStart != nullptr;
    // Lives outside the loop so its storage is reused. The pointer taken from it below is valid
    // until the next collision resizes the list, which is why it is consumed within the same
    // iteration.
    DynamicArray<NdArray<float, 3>> displacements;
    for (ActiveCollision& collision : collisions.value) {
        const ContactParams pair = GetContactPairParams(read, actor, collision.collider);
        // A fresh copy per collision, so that a displacement pointer set for one collider does not
        // carry over to the next.
        ContactEvalConfig evaluation = config;
        if (fromNodes && read.all_of<const TagStaticActor>(collision.collider) &&
            collision.result.colliderRotations.size() == 1) {
            // fromNodes excludes explicit normals, so this is the same rotation that
            // AddAsyncCollisionResponse picks for the collision, and displacements and response
            // share one frame.
            const Rows m = ActorToColliderRows(collision.result.colliderRotations[0], root.worldFromLocal.rotation);
            // On failure the evaluation keeps its configuration without node displacements, and
            // the collision is still processed.
            if (SampleStageDisplacements(discretization, stage, NodeDofs, m, collision.result, displacements)) {
                evaluation.stageDisplacements = displacements.data();
            }
        }
        AddAsyncCollisionResponse(collision, pair, evaluation, integrator.stageStepSize, params,
                                  root.worldFromLocal.rotation, queryActiveContacts, scratch, response);
    }
}

// Returns true when at least one element received a response, which tells the caller whether this
// actor has contact terms to assemble. Without a response component there is nowhere to write, so
// it returns false at once.
template <typename Discretization, int NodeDofs>
bool UpdateAsyncContactResponse(const AssemblyParams& params, entt::basic_registry<entt::entity>& registry,
                                entt::entity actor) {
    auto* response = registry.try_get<CDeformablePointAsyncCollisionsResponse>(actor);
    auto* collisions = registry.try_get<CActiveCollisions<ContactType::Async, TimeStep::Current>>(actor);
    const auto* discretization = registry.try_get<Discretization>(actor);
    const auto* colliderInfo = registry.try_get<CColliderInfo>(actor);
    const auto* integrator = registry.try_get<CTimeIntegratorState>(actor);
    const auto* root = registry.try_get<CRootTransform>(actor);
    if (response == nullptr) {
        return false;
    }
    if (collisions == nullptr || collisions->value.empty() || discretization == nullptr || colliderInfo == nullptr ||
        integrator == nullptr || root == nullptr) {
        // Values of an earlier pass have to go, or they would still read as contacts of the
        // current state.
        response->Clear();
        return false;
    }
    const auto* simulation = registry.ctx().find<CSimulationParams>();
    // Default evaluation settings apply when the registry's context holds no simulation
    // parameters.
    const ExperimentalEvalParams eval = simulation != nullptr ? simulation->experimentalEval : ExperimentalEvalParams{};
    // Soft bodies only: a shell's drape over a box settles 0.15 mm deeper with it, a change of
    // its own to look into. An actor that also moves as a rigid body (the detection then places
    // its stage-start samples by its stage-start root) keeps the positions' difference.
    StageDisplacementViews stage;
    if constexpr (std::is_same_v<Discretization, CFemBoundaryDiscretization>) {
        const auto* now = registry.try_get<CFinalDisplacementRef<TimeStep::Current>>(actor);
        const auto* start = registry.try_get<CFinalDisplacementRef<TimeStep::StageStart>>(actor);
        // Equal counts let a single bound check serve both arrays later. If a condition fails, the
        // views keep their defaults.
        if (now != nullptr && start != nullptr && now->count == start->count &&
            !registry.any_of<TagRigidActor, TagStaticActor>(actor)) {
            stage = {now->data, start->data, now->count};
        }
    }
    ComputeAsyncContactResponse<Discretization, NodeDofs>(AsyncContactRead(registry), actor, eval,
                                                          registry.all_of<TagQueryActiveContacts>(actor),
                                                          *discretization, *colliderInfo, *collisions, *integrator,
                                                          *root, params, *response, stage);
    // An actor can have collisions and still end up here with false, when none of them holds a
    // touching sample.
    return !response->activeElements.empty();
}

#define TARVO_ASYNC_CONTACT_RESPONSE(D, N)                                                                             \
    template void ComputeAsyncContactResponse<D, N>(                                                                   \
        const AsyncContactRead&, entt::entity, const ExperimentalEvalParams&, bool, const D&, const CColliderInfo&,    \
        CActiveCollisions<ContactType::Async, TimeStep::Current>&, const CTimeIntegratorState&, const CRootTransform&, \
        const AssemblyParams&, CDeformablePointAsyncCollisionsResponse&, const StageDisplacementViews&);               \
    template bool UpdateAsyncContactResponse<D, N>(const AssemblyParams&, entt::basic_registry<entt::entity>&,      \
                                                   entt::entity);
// The number is the distance between two nodes in the dof vector, 4 for segments and 3 for the
// others. It has to match the layout of the displacement arrays. A further discretization needs a
// line here to link.
TARVO_ASYNC_CONTACT_RESPONSE(CFemBoundaryDiscretization, 3)
TARVO_ASYNC_CONTACT_RESPONSE(CFemSurfaceDiscretization, 3)
TARVO_ASYNC_CONTACT_RESPONSE(CFemSegmentDiscretization, 4)
#undef TARVO_ASYNC_CONTACT_RESPONSE

} // namespace deformable
} // namespace tarvo
