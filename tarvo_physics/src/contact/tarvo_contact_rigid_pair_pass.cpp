/*
 * Sums the energy, force, torque and three stiffness matrices of one rigid pair's contacts a batch
 * of lanes at a time, then hands the sums to AddRigidPairTerms, which adds them to the pair's
 * gradient and Hessian. A gradient pass can leave its intermediate lanes in the caller's
 * RigidPairKeptLanes, under a key of the response's inputs. A later pass that wants the Hessian
 * alone compares that key bit for bit and, on a match, forms the derivative from the kept lanes
 * instead of evaluating the contacts again. Sample weights, lever points and the centre of mass
 * are applied after the response, so they are read afresh in each pass.
 */
#include "contact/tarvo_contact_rigid_pair_pass.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "contact/tarvo_contact_evaluation.h"
#include "contact/tarvo_contact_response_lanes.h"
#include "rigid/tarvo_rigid.h"

namespace tarvo {

namespace {

// The shuffle masks in Transpose and the grouping of the terms are written for eight lanes, so
// this value can't change without rewriting both.
constexpr int kLanes = kContactLanes;

// Per-contact terms of a batch, one vector over the lanes for each entry of the sums, in groups of
// eight that each transpose into one vector of entries per contact: group 0 the force's three and
// the torque's three entries, groups 1 to 4 S0's, S1's and S2's nine, each padded with zeros.
constexpr int kForceGroups = 1;
// S0, S1 and S2 hold 27 entries, which need four vectors of eight; the last five of the 32 slots
// are padding.
constexpr int kStiffnessGroups = 4;
constexpr int kTermGroups = kForceGroups + kStiffnessGroups;
constexpr int kStiffnessTerms = 27;

// What one pass reads besides the detection record.
struct PassInputs {
    // The pointers and the weights span are borrowed from the caller's arguments, so a PassInputs
    // must not outlive the call that filled it.
    const ContactDetectionResult* detection = nullptr;
    const ContactEvalConfig* config = nullptr;
    ResponseSettings settings;
    // One weight per sample, not per contact: contacts reach it through sampleIndices.
    Span<const float> weights;
    // Indexed by contact, like the record's own arrays.
    const DynamicArray<NdArray<float, 3>>* points = nullptr;
    float com[3] = {};
    // One past the last contact. The start of the range travels separately as `begin` or `first`.
    int end = 0;
};

// rows[i] lane l into out[l] lane i (an 8 x 8 transpose).
void Transpose(const FloatLanes* rows, FloatLanes (&out)[kLanes]) {
    // Built in three rounds: pairs of rows are interleaved, then pairs of pairs, and last the
    // 4-lane halves are joined. For lane 0, t[0] starts r0[0], r1[0], s[0] starts r0[0], r1[0],
    // r2[0], r3[0], and out[0] appends the same lane of rows 4 to 7.
    FloatLanes t[kLanes];
    for (int i = 0; i < kLanes; i += 2) {
        t[i] = __builtin_shufflevector(rows[i], rows[i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
        t[i + 1] = __builtin_shufflevector(rows[i], rows[i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
    FloatLanes s[kLanes];
    for (int h = 0; h < kLanes; h += 4) {
        for (int k = 0; k < 2; ++k) {
            s[h + 2 * k] = __builtin_shufflevector(t[h + k], t[h + k + 2], 0, 1, 8, 9, 4, 5, 12, 13);
            s[h + 2 * k + 1] = __builtin_shufflevector(t[h + k], t[h + k + 2], 2, 3, 10, 11, 6, 7, 14, 15);
        }
    }
    for (int l = 0; l < 4; ++l) {
        out[l] = __builtin_shufflevector(s[l], s[l + 4], 0, 1, 2, 3, 8, 9, 10, 11);
        out[l + 4] = __builtin_shufflevector(s[l], s[l + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
}

// Adds lanes [0, count) of groups [begin, end) of the terms into their sums in lane order: each sum
// takes its contacts one after another, as the per-contact assembly adds them; the transpose lets
// eight sums take their next contact in one vector addition.
inline void AddInLaneOrder(FloatLanes (&sums)[kTermGroups], const FloatLanes (&terms)[kTermGroups * kLanes], int begin,
                           int end, int count) {
    // Float addition isn't associative, so adding across lanes in another order could change the
    // last bits of a sum. After the transpose a lane of sums[g] stands for an entry, not a
    // contact: lane 4 of group 0 is the torque's second component.
    for (int g = begin; g < end; ++g) {
        FloatLanes perContact[kLanes];
        Transpose(terms + g * kLanes, perContact);
        // Stopping at `count` leaves the unused lanes of a short last batch out of the sums.
        for (int l = 0; l < count; ++l) {
            sums[g] += perContact[l];
        }
    }
}

// The kept lanes' key: what the response reads besides the record, then the record's fields it
// reads for the contacts of the range, all as bits.
constexpr size_t kKeyHead = 12;

// Words 0 to 7 are the float settings, then come the flags, the target and the range. A setting
// that the response newly reads must be added here, or lanes kept under its old value would still
// match.
void WriteKeyHead(const PassInputs& in, GradTarget target, int begin, uint32_t (&head)[kKeyHead]) {
    const ResponseSettings& s = in.settings;
    const ContactEvalConfig& config = *in.config;
    const float values[8] = {s.k, s.h, s.threshold, s.maxAlignment, s.mu, s.viscous, s.damping, s.epsilon};
    std::memcpy(head, values, sizeof(values));
    const bool flags[] = {s.dissipation,
                          s.coulomb,
                          s.cinf,
                          s.fade,
                          s.frictionAlongSampleNormal,
                          config.checkNormalAlignment,
                          config.explicitNormals,
                          config.implicitNormalForceForDissipation,
                          in.detection->unitGradients};
    // One bit per flag in array order: dissipation and cinf alone give 1 + 4 = 5.
    uint32_t bits = 0;
    for (size_t i = 0; i < std::size(flags); ++i) {
        bits |= flags[i] ? 1u << i : 0u;
    }
    head[8] = bits;
    head[9] = uint32_t(target);
    head[10] = uint32_t(begin);
    head[11] = uint32_t(in.end);
}

// Calls visit(data, floats) for each field of the record the response reads, over the range.
template <typename Visit> void ForEachResponseInput(const PassInputs& in, int begin, Visit&& visit) {
    // WriteKey and SameInputs both walk the fields through this function, so their order and
    // lengths agree. The conditions depend on flags that are in the key's head, so equal heads
    // imply the same layout. Ten contacts with none of the options visit 10 + 30 + 30 = 70 floats,
    // a key of 82 words.
    const ContactDetectionResult& q = *in.detection;
    const ContactEvalConfig& config = *in.config;
    const size_t first = size_t(begin);
    const size_t count = size_t(in.end - begin);
    const auto vectors = [&](const DynamicArray<NdArray<float, 3>>& field) {
        // Reads the array of 3-vectors as one flat run of floats, which relies on NdArray<float,
        // 3> being three packed floats.
        visit(reinterpret_cast<const float*>(field.data() + first), 3 * count);
    };
    visit(q.sdfInfo.distances.data() + first, count);
    vectors(q.colliderPositions);
    vectors(q.sdfInfo.gradients);
    if (config.explicitNormals) {
        vectors(q.stageStartSdfInfo.gradients);
        if (in.settings.dissipation) {
            visit(q.stageStartSdfInfo.distances.data() + first, count);
        }
    }
    if (config.checkNormalAlignment) {
        vectors(q.sampleNormals);
    }
    if (in.settings.dissipation) {
        vectors(q.stageStartPositions);
    }
}

// Whether the response's inputs have the bits they had when `kept` was filled.
bool SameInputs(const PassInputs& in, GradTarget target, int begin, const RigidPairKeptLanes& kept) {
    // A key shorter than the head can't be compared, so it counts as a mismatch before memcmp
    // reads it.
    if (!kept.valid || kept.key.size() < kKeyHead) {
        return false;
    }
    uint32_t head[kKeyHead];
    WriteKeyHead(in, target, begin, head);
    if (std::memcmp(head, kept.key.data(), sizeof(head)) != 0) {
        return false;
    }
    size_t at = kKeyHead;
    bool same = true;
    ForEachResponseInput(in, begin, [&](const float* data, size_t floats) {
        // The length test comes before memcmp so that a shorter key is never read past its end.
        // Comparing bits is stricter than comparing floats: 0.0 and -0.0 differ, which only costs
        // a new evaluation.
        same = same && at + floats <= kept.key.size() && std::memcmp(kept.key.data() + at, data, floats * 4) == 0;
        at += floats;
    });
    // Requiring the full length rejects a key that matches so far but holds further words.
    return same && at == kept.key.size();
}

// Replaces the old key entirely: assign drops it, then each field is appended in visiting order.
void WriteKey(const PassInputs& in, GradTarget target, int begin, RigidPairKeptLanes& kept) {
    uint32_t head[kKeyHead];
    WriteKeyHead(in, target, begin, head);
    kept.key.assign(head, head + kKeyHead);
    ForEachResponseInput(in, begin, [&](const float* data, size_t floats) {
        const size_t at = kept.key.size();
        kept.key.resize(at + floats);
        std::memcpy(kept.key.data() + at, data, floats * 4);
    });
}

// The kept lanes of `batches` batches, on a 32-byte boundary of the kept floats.
ContactDerivativeLanes* KeptBatches(RigidPairKeptLanes& kept, int batches, bool resize) {
    constexpr size_t kFloats = sizeof(ContactDerivativeLanes) / sizeof(float);
    constexpr size_t kAlignFloats = alignof(ContactDerivativeLanes) / sizeof(float);
    if (resize) {
        // The extra floats leave room to round the start up. With a 32-byte alignment, an address
        // 16 bytes past a boundary moves on by 16 bytes, or 4 floats, and the last batch still
        // fits.
        kept.lanes.resize(size_t(batches) * kFloats + kAlignFloats);
    }
    // Taken after the resize, which may move the storage. A reader passes `resize` false and finds
    // the same start, as the range in the matched key fixes the number of batches.
    const uintptr_t address = reinterpret_cast<uintptr_t>(kept.lanes.data());
    const uintptr_t misaligned = address % alignof(ContactDerivativeLanes);
    const uintptr_t aligned = misaligned == 0 ? address : address + alignof(ContactDerivativeLanes) - misaligned;
    return reinterpret_cast<ContactDerivativeLanes*>(aligned);
}

// The batch's lanes either evaluated (keeping what the derivative is formed from at `keep`, when
// given) or, for a derivative alone, formed from those kept at `from`.
template <GradTarget G, bool WithDForce>
void SumBatch(const PassInputs& in, int first, bool wantGradient, double* energy, FloatLanes (&sums)[kTermGroups],
              NdArray<float, 3>* forces, ContactDerivativeLanes* keep, const ContactDerivativeLanes* from) {
    const ContactDetectionResult& q = *in.detection;
    // The last valid contact, inclusive, for the loads. With end 21 and first 16 it is 20, and
    // count is 5.
    const int last = in.end - 1;
    const int count = std::min(kLanes, in.end - first);
    ContactLanes lanes;
    // This branch fills only lanes.dforce, so `from` may be given only when neither energy nor
    // gradient is wanted; EvaluateRigidPairContacts checks that.
    if (from != nullptr) {
        FormContactDerivative<G>(in.settings, *in.config, *from, lanes.dforce);
    } else {
        EvaluateContacts<G, WithDForce>(in.settings, q, *in.config, first, last, energy != nullptr, lanes, keep);
    }

    // An empty weights array in the record means a factor of one, and the multiplication is then
    // skipped.
    const bool queryWeights = !q.weights.empty();
    const FloatLanes wq = queryWeights ? LoadLanes(q.weights.data(), first, last) : Splat(1.0f);
    FloatLanes w = Splat(0.0f);
    for (int l = 0; l < count; ++l) {
        w[l] = in.weights[size_t(q.sampleIndices[size_t(first + l)])];
    }
    // Force and stiffness terms enter the sums with a minus sign, whereas the energy takes the
    // plain weight.
    const FloatLanes minusW = -w;
    FloatLanes lever[3];
    LoadVec3Lanes(in.points->data(), first, last, lever);
    for (int a = 0; a < 3; ++a) {
        // Levers are measured from body b's centre of mass, so the torque and both lever matrices
        // refer to that point.
        lever[a] -= in.com[a];
    }
    if (energy != nullptr) {
        for (int l = 0; l < count; ++l) {
            const double e = queryWeights ? lanes.energy[l] * double(wq[l]) : lanes.energy[l];
            *energy = std::fma(e, double(w[l]), *energy);
        }
    }
    if (!wantGradient && !WithDForce) {
        return;
    }
    const FloatLanes zero = Splat(0.0f);
    // Left uninitialised: each block below fills whole groups and adds just those, so a group that
    // wasn't requested is never read.
    FloatLanes terms[kTermGroups * kLanes];
    if (wantGradient) {
        FloatLanes* f = terms;
        FloatLanes F[3];
        for (int a = 0; a < 3; ++a) {
            F[a] = queryWeights ? lanes.force[a] * wq : lanes.force[a];
            f[a] = minusW * F[a];
        }
        // lever x f
        f[3] = lever[1] * f[2] - lever[2] * f[1];
        f[4] = lever[2] * f[0] - lever[0] * f[2];
        f[5] = lever[0] * f[1] - lever[1] * f[0];
        f[6] = zero;
        f[7] = zero;
        if (forces != nullptr) {
            for (int l = 0; l < count; ++l) {
                // Stored at the contact's own index, with the record's weight but without the
                // sample weight or the minus sign.
                forces[first + l] = {F[0][l], F[1][l], F[2][l]};
            }
        }
        AddInLaneOrder(sums, terms, 0, kForceGroups, count);
    }
    if constexpr (WithDForce) {
        FloatLanes Kp[3][3];
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                // The current state's derivative is symmetric: its upper triangle, mirrored.
                if (G == GradTarget::CurrentState && i > j) {
                    // Row j was filled earlier because j < i, so the mirrored entry already
                    // carries its weights and sign.
                    Kp[i][j] = Kp[j][i];
                } else {
                    const FloatLanes m = lanes.dforce[i][j];
                    Kp[i][j] = minusW * (queryWeights ? m * wq : m);
                }
            }
        }
        // [lever]x, so that X u = lever x u.
        const FloatLanes X[3][3] = {{zero, -lever[2], lever[1]}, {lever[2], zero, -lever[0]}, {-lever[1], lever[0], zero}};
        FloatLanes XK[3][3];
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                XK[i][j] = X[i][0] * Kp[0][j] + X[i][1] * Kp[1][j] + X[i][2] * Kp[2][j];
            }
        }
        // With K standing for Kp, S0 is K, S1 is XK and S2 is XKX, with no sign change for the
        // second X. For lever (0, 0, 2) and K the identity, S2 is diag(-4, -4, 0).
        FloatLanes* s = terms + kForceGroups * kLanes;
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                s[3 * i + j] = Kp[i][j];
                s[9 + 3 * i + j] = XK[i][j];
                s[18 + 3 * i + j] = XK[i][0] * X[0][j] + XK[i][1] * X[1][j] + XK[i][2] * X[2][j];
            }
        }
        for (int e = kStiffnessTerms; e < kStiffnessGroups * kLanes; ++e) {
            s[e] = zero;
        }
        AddInLaneOrder(sums, terms, kForceGroups, kTermGroups, count);
    }
}

// Carries one set of running sums through the batches in contact order, then unpacks them. Batch n
// uses slot n of `keep` or `from`, so both passes must start at the same `begin`.
template <GradTarget G, bool WithDForce>
void SumPair(const PassInputs& in, int begin, bool wantGradient, double* energy, RigidPairSums& sums,
             NdArray<float, 3>* forces, ContactDerivativeLanes* keep, const ContactDerivativeLanes* from) {
    // Starts at zero, so the sums of a part that wasn't requested come out as zero.
    FloatLanes groups[kTermGroups] = {};
    for (int first = begin, batch = 0; first < in.end; first += kLanes, ++batch) {
        SumBatch<G, WithDForce>(in, first, wantGradient, energy, groups, forces, keep != nullptr ? keep + batch : nullptr,
                                from != nullptr ? from + batch : nullptr);
    }
    // Lane l of group g lands at all[8 * g + l], so the stiffness entries start at index 8.
    float all[kTermGroups * kLanes];
    __builtin_memcpy(all, groups, sizeof(all));
    const float* s = all + kForceGroups * kLanes;
    for (int a = 0; a < 3; ++a) {
        sums.force[a] = all[a];
        sums.torque[a] = all[3 + a];
    }
    for (int e = 0; e < 9; ++e) {
        sums.s0[e] = s[e];
        sums.s1[e] = s[9 + e];
        sums.s2[e] = s[18 + e];
    }
}

} // namespace

// The outputs are chosen by what the caller passes: a non-null energy, a gradient with rows, a
// Hessian with stored values. With none of them, or an empty range, nothing is touched, `kept`
// included.
template <GradTarget G>
void EvaluateRigidPairContacts(const entt::basic_registry<entt::entity>& registry, entt::entity a, entt::entity b,
                               Interval<int> range, const ContactDetectionResult& detection,
                               const ContactParams& params, const ContactEvalConfig& config, float dt,
                               Span<const float> weights, const ContactJac& ja, const ContactJac& jb,
                               Allocator* allocator, double* energy, const ContactGradientView& gradient,
                               MatrixViewVariant& hessian, const RigidPairSlots* slots, NdArray<float, 3>* forces,
                               RigidPairKeptLanes* kept) {
    const bool wantGradient = gradient.rows > 0;
    const bool wantHessian = StoredValueCount(hessian) > 0;
    if (range.end <= range.begin || (energy == nullptr && !wantGradient && !wantHessian)) {
        return;
    }
    constexpr bool stageStart = G == GradTarget::PreviousState;
    PassInputs in;
    in.detection = &detection;
    in.config = &config;
    in.settings = MakeResponseSettings(params, config, dt);
    in.weights = weights;
    in.points = &RigidPairLeverPoints(detection, stageStart);
    // Body b must have a CRigidBodyInertia component, since registry.get requires it to exist.
    const Simd<float, 4>& com = registry.get<CRigidBodyInertia>(b).centerOfMass;
    for (int k = 0; k < 3; ++k) {
        in.com[k] = com[k];
    }
    in.end = range.end;
    // A response given stage displacements reads them besides the record: not kept.
    if (config.stageDisplacements != nullptr) {
        kept = nullptr;
    }
    // Rounds up, so a partial batch gets its own slot: 17 contacts take 3 batches.
    const int batches = (range.end - range.begin + kLanes - 1) / kLanes;
    RigidPairSums sums;
    if (wantHessian) {
        // The cheap conditions come first, so the inputs are compared only when the kept lanes
        // could serve. On a mismatch the contacts are evaluated in full and the kept lanes stay as
        // they are.
        const bool fromKept = kept != nullptr && !wantGradient && energy == nullptr && SameInputs(in, G, range.begin, *kept);
        const ContactDerivativeLanes* from = fromKept ? KeptBatches(*kept, batches, false) : nullptr;
        SumPair<G, true>(in, range.begin, wantGradient, energy, sums, forces, nullptr, from);
    } else {
        ContactDerivativeLanes* keep = nullptr;
        // Only a gradient pass without a Hessian refills the kept lanes; an energy-only pass
        // leaves them alone.
        if (kept != nullptr && wantGradient) {
            WriteKey(in, G, range.begin, *kept);
            keep = KeptBatches(*kept, batches, true);
            kept->valid = true;
        }
        SumPair<G, false>(in, range.begin, wantGradient, energy, sums, forces, keep, nullptr);
    }
    // An energy-only pass has no terms to add to the pair's blocks.
    if (wantGradient || wantHessian) {
        AddRigidPairTerms(registry, a, b, sums, ja, jb, allocator != nullptr ? allocator : GetDefaultAllocator(),
                          gradient, hessian, wantHessian, stageStart, slots);
    }
}

// The template is defined in this source file, so other translation units link against these two
// instantiations; a further target would need its own.
template void EvaluateRigidPairContacts<GradTarget::CurrentState>(
    const entt::basic_registry<entt::entity>&, entt::entity, entt::entity, Interval<int>, const ContactDetectionResult&,
    const ContactParams&, const ContactEvalConfig&, float, Span<const float>, const ContactJac&, const ContactJac&,
    Allocator*, double*, const ContactGradientView&, MatrixViewVariant&, const RigidPairSlots*, NdArray<float, 3>*,
    RigidPairKeptLanes*);
template void EvaluateRigidPairContacts<GradTarget::PreviousState>(
    const entt::basic_registry<entt::entity>&, entt::entity, entt::entity, Interval<int>, const ContactDetectionResult&,
    const ContactParams&, const ContactEvalConfig&, float, Span<const float>, const ContactJac&, const ContactJac&,
    Allocator*, double*, const ContactGradientView&, MatrixViewVariant&, const RigidPairSlots*, NdArray<float, 3>*,
    RigidPairKeptLanes*);

} // namespace tarvo
