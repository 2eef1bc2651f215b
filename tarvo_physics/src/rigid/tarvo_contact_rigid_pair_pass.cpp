#include "rigid/tarvo_contact_rigid_pair_pass.h"

#include <algorithm>
#include <cmath>

#include "contact/tarvo_contact_evaluation.h"
#include "contact/tarvo_contact_response_lanes.h"
#include "rigid/tarvo_rigid.h"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace tarvo {

namespace {

constexpr int kLanes = kContactLanes;

// Per-contact terms of a batch, one vector over the lanes for each entry of the sums, in groups of
// eight that each transpose into one vector of entries per contact: group 0 the force's three and
// the torque's three entries, groups 1 to 4 S0's, S1's and S2's nine, each padded with zeros.
constexpr int kForceGroups = 1;
constexpr int kStiffnessGroups = 4;
constexpr int kTermGroups = kForceGroups + kStiffnessGroups;
constexpr int kStiffnessTerms = 27;

// What one pass reads besides the detection record.
struct PassInputs {
    const ContactDetectionResult* detection = nullptr;
    const ContactEvalConfig* config = nullptr;
    ResponseSettings settings;
    Span<const float> weights;
    const DynamicArray<NdArray<float, 3>>* points = nullptr;
    float com[3] = {};
    int end = 0;
};

// rows[i] lane l into out[l] lane i (an 8 x 8 transpose).
void Transpose(const FloatLanes* rows, FloatLanes (&out)[kLanes]) {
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
// eight sums take their next contact in one vector addition. The lanes past the batch's contacts
// read zeros and carry a zero sample weight, so their terms are zeros, and adding a zero of either
// sign leaves a sum that started at +0 as it is: a batch of more than four contacts adds all eight
// lanes without a test for each.
template <int Groups>
inline void AddInLaneOrder(FloatLanes (&sums)[Groups], const FloatLanes (&terms)[Groups * kLanes], int begin, int end,
                           int count) {
    for (int g = begin; g < end; ++g) {
        FloatLanes perContact[kLanes];
        Transpose(terms + g * kLanes, perContact);
        if (count > kLanes / 2) {
            for (int l = 0; l < kLanes; ++l) {
                sums[g] += perContact[l];
            }
        } else {
            for (int l = 0; l < count; ++l) {
                sums[g] += perContact[l];
            }
        }
    }
}

// A batch's response lanes with what weights them: the record's own weights (ones without), the
// sample weights (zero past the batch's contacts) and each contact's lever about the centre.
struct BatchLanes {
    ContactLanes lanes;
    bool queryWeights = false;
    int count = 0;
    FloatLanes wq;
    FloatLanes w;
    FloatLanes lever[3];
};

template <GradTarget G, bool WithDForce>
inline void EvaluateBatch(const PassInputs& in, int first, bool withEnergy, BatchLanes& out) {
    const ContactDetectionResult& q = *in.detection;
    const int last = in.end - 1;
    out.count = std::min(kLanes, in.end - first);
    EvaluateContacts<G, WithDForce>({in.settings, q, *in.config, first, last, withEnergy}, out.lanes);
    out.queryWeights = !q.weights.empty();
    out.wq = out.queryWeights ? LoadLanes(q.weights.data(), first, last) : Splat(1.0f);
#if defined(__AVX2__)
    const __m256i contact = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i inBatch = _mm256_cmpgt_epi32(_mm256_set1_epi32(out.count), contact);
    const __m256i samples = _mm256_maskload_epi32(q.sampleIndices.data() + first, inBatch);
    const __m256 gathered =
        _mm256_mask_i32gather_ps(_mm256_setzero_ps(), in.weights.data(), samples, _mm256_castsi256_ps(inBatch), 4);
    __builtin_memcpy(&out.w, &gathered, sizeof(out.w));
#else
    out.w = Splat(0.0f);
    for (int l = 0; l < out.count; ++l) {
        out.w[l] = in.weights[size_t(q.sampleIndices[size_t(first + l)])];
    }
#endif
    LoadVec3Lanes(in.points->data(), first, last, out.lever);
    for (int a = 0; a < 3; ++a) {
        out.lever[a] -= in.com[a];
    }
}

// scale times each contact's force derivative with the record's weights (mirrored from the upper
// triangle for the current state).
template <GradTarget G>
inline void WeightedDerivative(const BatchLanes& b, FloatLanes scale, FloatLanes (&K)[3][3]) {
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            // The current state's derivative is symmetric: its upper triangle, mirrored.
            if (G == GradTarget::CurrentState && i > j) {
                K[i][j] = K[j][i];
            } else {
                const FloatLanes m = b.lanes.dforce[i][j];
                K[i][j] = scale * (b.queryWeights ? m * b.wq : m);
            }
        }
    }
}

// f[3, 6) = lever x f[0, 3), and the group's last two entries zero.
inline void WriteTorqueTerms(const FloatLanes* lever, FloatLanes* f) {
    f[3] = lever[1] * f[2] - lever[2] * f[1];
    f[4] = lever[2] * f[0] - lever[0] * f[2];
    f[5] = lever[0] * f[1] - lever[1] * f[0];
    f[6] = Splat(0.0f);
    f[7] = Splat(0.0f);
}

// The products with X = [r]x, so that X u = r x u, of each lane's 3 x 3 matrix m: X m (r crossed
// with each column of m) and m X (each row of m crossed with r). X's zero entries are left out, so
// each entry is a sum of two products, the same in either order. For finite values leaving out a
// zero product changes at most the sign of a zero entry, and every entry is only added to sums
// that start at +0, which are never -0 and so drop that sign.
inline void SkewTimes(const FloatLanes* r, const FloatLanes (&m)[3][3], FloatLanes (&out)[3][3]) {
    for (int j = 0; j < 3; ++j) {
        out[0][j] = r[1] * m[2][j] - r[2] * m[1][j];
        out[1][j] = r[2] * m[0][j] - r[0] * m[2][j];
        out[2][j] = r[0] * m[1][j] - r[1] * m[0][j];
    }
}
inline void TimesSkew(const FloatLanes (&m)[3][3], const FloatLanes* r, FloatLanes (&out)[3][3]) {
    for (int i = 0; i < 3; ++i) {
        out[i][0] = m[i][1] * r[2] - m[i][2] * r[1];
        out[i][1] = m[i][2] * r[0] - m[i][0] * r[2];
        out[i][2] = m[i][0] * r[1] - m[i][1] * r[0];
    }
}

template <GradTarget G, bool WithDForce>
void SumBatch(const PassInputs& in, int first, bool wantGradient, double* energy, FloatLanes (&sums)[kTermGroups],
              NdArray<float, 3>* forces) {
    BatchLanes b;
    EvaluateBatch<G, WithDForce>(in, first, energy != nullptr, b);
    const ContactLanes& lanes = b.lanes;
    const bool queryWeights = b.queryWeights;
    const int count = b.count;
    const FloatLanes wq = b.wq;
    const FloatLanes w = b.w;
    const FloatLanes* lever = b.lever;
    const FloatLanes minusW = -w;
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
    FloatLanes terms[kTermGroups * kLanes];
    if (wantGradient) {
        FloatLanes* f = terms;
        FloatLanes F[3];
        for (int a = 0; a < 3; ++a) {
            F[a] = queryWeights ? lanes.force[a] * wq : lanes.force[a];
            f[a] = minusW * F[a];
        }
        WriteTorqueTerms(lever, f);
        if (forces != nullptr) {
            for (int l = 0; l < count; ++l) {
                forces[first + l] = {F[0][l], F[1][l], F[2][l]};
            }
        }
        AddInLaneOrder(sums, terms, 0, kForceGroups, count);
    }
    if constexpr (WithDForce) {
        FloatLanes Kp[3][3];
        WeightedDerivative<G>(b, minusW, Kp);
        FloatLanes XK[3][3];
        FloatLanes XKX[3][3];
        SkewTimes(lever, Kp, XK);
        TimesSkew(XK, lever, XKX);
        FloatLanes* s = terms + kForceGroups * kLanes;
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                s[3 * i + j] = Kp[i][j];
                s[9 + 3 * i + j] = XK[i][j];
                s[18 + 3 * i + j] = XKX[i][j];
            }
        }
        for (int e = kStiffnessTerms; e < kStiffnessGroups * kLanes; ++e) {
            s[e] = zero;
        }
        AddInLaneOrder(sums, terms, kForceGroups, kTermGroups, count);
    }
}

template <GradTarget G, bool WithDForce>
void SumPair(const PassInputs& in, int begin, bool wantGradient, double* energy, RigidPairSums& sums,
             NdArray<float, 3>* forces) {
    FloatLanes groups[kTermGroups] = {};
    for (int first = begin; first < in.end; first += kLanes) {
        SumBatch<G, WithDForce>(in, first, wantGradient, energy, groups, forces);
    }
    // Each row of the sums as the four floats from its first entry on: the fourth lane carries the
    // next entry, which nothing reads.
    const float* all = reinterpret_cast<const float*>(groups);
    const float* s = all + kForceGroups * kLanes;
    __builtin_memcpy(&sums.force, all, sizeof(sums.force));
    __builtin_memcpy(&sums.torque, all + 3, sizeof(sums.torque));
    for (int i = 0; i < 3; ++i) {
        __builtin_memcpy(&sums.s0[i], s + 3 * i, sizeof(sums.s0[i]));
        __builtin_memcpy(&sums.s1[i], s + 9 + 3 * i, sizeof(sums.s1[i]));
        __builtin_memcpy(&sums.s2[i], s + 18 + 3 * i, sizeof(sums.s2[i]));
    }
}

} // namespace

template <GradTarget G>
void EvaluateRigidPairContacts(const entt::basic_registry<entt::entity>& registry, entt::entity a, entt::entity b,
                               Interval<int> range, const ContactDetectionResult& detection,
                               const ContactParams& params, const ContactEvalConfig& config, float dt,
                               Span<const float> weights, const ContactJac& ja, const ContactJac& jb,
                               Allocator* allocator, double* energy, const ContactGradientView& gradient,
                               MatrixViewVariant& hessian, const RigidPairPlacement* placement,
                               NdArray<float, 3>* forces) {
    const bool wantGradient = gradient.rows > 0;
    const bool wantHessian = StoredValueCount(hessian) > 0;
    if (range.end <= range.begin || (energy == nullptr && !wantGradient && !wantHessian)) {
        return;
    }
    constexpr bool stageStart = G == GradTarget::PreviousState;
    PassInputs in;
    in.detection = &detection;
    in.config = &config;
    in.settings = MakeResponseSettings(params, config, dt, detection.penaltyScale);
    in.weights = weights;
    in.points = &RigidPairLeverPoints(detection, stageStart);
    const Simd<float, 4>& com = registry.get<CRigidBodyInertia>(b).centerOfMass;
    for (int k = 0; k < 3; ++k) {
        in.com[k] = com[k];
    }
    in.end = range.end;
    RigidPairSums sums;
    if (wantHessian) {
        SumPair<G, true>(in, range.begin, wantGradient, energy, sums, forces);
    } else {
        SumPair<G, false>(in, range.begin, wantGradient, energy, sums, forces);
    }
    if (wantGradient || wantHessian) {
        AddRigidPairTerms(registry, a, b, sums, ja, jb, allocator != nullptr ? allocator : GetDefaultAllocator(),
                          gradient, hessian, wantHessian, stageStart, placement);
    }
}

namespace {

// The sums of a body's contacts with a collider: group 0 the force's and the torque's entries,
// groups 1 to 5 those of D, D [r], -(D [r])^T and [r] D [r], each padded with zeros.
constexpr int kColliderGroups = 6;
constexpr int kColliderStiffnessTerms = 36;

template <GradTarget G, bool WithDForce>
void SumColliderBatch(const PassInputs& in, int first, bool wantGradient, double* energy,
                      FloatLanes (&sums)[kColliderGroups], NdArray<float, 3>* forces) {
    BatchLanes b;
    EvaluateBatch<G, WithDForce>(in, first, energy != nullptr, b);
    const ContactLanes& lanes = b.lanes;
    const bool queryWeights = b.queryWeights;
    const int count = b.count;
    const FloatLanes wq = b.wq;
    const FloatLanes w = b.w;
    const FloatLanes* lever = b.lever;
    if (energy != nullptr) {
        for (int l = 0; l < count; ++l) {
            const double e = queryWeights ? lanes.energy[l] * double(wq[l]) : lanes.energy[l];
            *energy += e * double(w[l]);
        }
    }
    const FloatLanes zero = Splat(0.0f);
    FloatLanes terms[kColliderGroups * kLanes];
    if (wantGradient) {
        FloatLanes* f = terms;
        for (int a = 0; a < 3; ++a) {
            const FloatLanes F = queryWeights ? lanes.force[a] * wq : lanes.force[a];
            f[a] = w * F;
            if (forces != nullptr) {
                for (int l = 0; l < count; ++l) {
                    forces[first + l][size_t(a)] = F[l];
                }
            }
        }
        WriteTorqueTerms(lever, f);
        AddInLaneOrder(sums, terms, 0, kForceGroups, count);
    }
    if constexpr (WithDForce) {
        FloatLanes d[3][3];
        WeightedDerivative<G>(b, w, d);
        FloatLanes dX[3][3];
        FloatLanes XdX[3][3];
        TimesSkew(d, lever, dX);
        SkewTimes(lever, dX, XdX);
        FloatLanes* s = terms + kForceGroups * kLanes;
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                s[3 * i + j] = d[i][j];
                s[9 + 3 * i + j] = dX[i][j];
                s[18 + 3 * i + j] = -dX[j][i];
                s[27 + 3 * i + j] = XdX[i][j];
            }
        }
        for (int e = kColliderStiffnessTerms; e < (kColliderGroups - kForceGroups) * kLanes; ++e) {
            s[e] = zero;
        }
        AddInLaneOrder(sums, terms, kForceGroups, kColliderGroups, count);
    }
}

template <GradTarget G, bool WithDForce>
void SumCollider(const PassInputs& in, bool wantGradient, double* energy, RigidColliderSums& out,
                 NdArray<float, 3>* forces) {
    FloatLanes groups[kColliderGroups] = {};
    for (int first = 0; first < in.end; first += kLanes) {
        SumColliderBatch<G, WithDForce>(in, first, wantGradient, energy, groups, forces);
    }
    float all[kColliderGroups * kLanes];
    __builtin_memcpy(all, groups, sizeof(all));
    const float* s = all + kForceGroups * kLanes;
    for (int a = 0; a < 3; ++a) {
        out.force[a] = all[a];
        out.torque[a] = all[3 + a];
    }
    for (int e = 0; e < 9; ++e) {
        out.att[e] = s[e];
        out.atr[e] = s[9 + e];
        out.art[e] = s[18 + e];
        out.arr[e] = s[27 + e];
    }
}

} // namespace

template <GradTarget G>
void SumRigidColliderContacts(const ContactDetectionResult& detection, const ContactParams& params,
                              const ContactEvalConfig& config, float dt, Span<const float> weights,
                              const NdArray<float, 3>& centre, double* energy, bool wantGradient, bool wantHessian,
                              RigidColliderSums& sums, NdArray<float, 3>* forces) {
    sums = RigidColliderSums{};
    const int n = int(detection.sampleIndices.size());
    if (n == 0 || (energy == nullptr && !wantGradient && !wantHessian)) {
        return;
    }
    PassInputs in;
    in.detection = &detection;
    in.config = &config;
    in.settings = MakeResponseSettings(params, config, dt, detection.penaltyScale);
    in.weights = weights;
    in.points = &RigidPairLeverPoints(detection, G == GradTarget::PreviousState);
    for (int k = 0; k < 3; ++k) {
        in.com[k] = centre[size_t(k)];
    }
    in.end = n;
    if (wantHessian) {
        SumCollider<G, true>(in, wantGradient, energy, sums, forces);
    } else {
        SumCollider<G, false>(in, wantGradient, energy, sums, forces);
    }
}

template void SumRigidColliderContacts<GradTarget::CurrentState>(const ContactDetectionResult&, const ContactParams&,
                                                                 const ContactEvalConfig&, float, Span<const float>,
                                                                 const NdArray<float, 3>&, double*, bool, bool,
                                                                 RigidColliderSums&, NdArray<float, 3>*);
template void SumRigidColliderContacts<GradTarget::PreviousState>(const ContactDetectionResult&, const ContactParams&,
                                                                  const ContactEvalConfig&, float, Span<const float>,
                                                                  const NdArray<float, 3>&, double*, bool, bool,
                                                                  RigidColliderSums&, NdArray<float, 3>*);

template void EvaluateRigidPairContacts<GradTarget::CurrentState>(
    const entt::basic_registry<entt::entity>&, entt::entity, entt::entity, Interval<int>, const ContactDetectionResult&,
    const ContactParams&, const ContactEvalConfig&, float, Span<const float>, const ContactJac&, const ContactJac&,
    Allocator*, double*, const ContactGradientView&, MatrixViewVariant&, const RigidPairPlacement*, NdArray<float, 3>*);
template void EvaluateRigidPairContacts<GradTarget::PreviousState>(
    const entt::basic_registry<entt::entity>&, entt::entity, entt::entity, Interval<int>, const ContactDetectionResult&,
    const ContactParams&, const ContactEvalConfig&, float, Span<const float>, const ContactJac&, const ContactJac&,
    Allocator*, double*, const ContactGradientView&, MatrixViewVariant&, const RigidPairPlacement*, NdArray<float, 3>*);

} // namespace tarvo
