#include "contact/tarvo_contact_rigid_pair_pass.h"

#include <algorithm>
#include <cmath>

#include "contact/tarvo_contact_evaluation.h"
#include "contact/tarvo_contact_response_lanes.h"
#include "rigid/tarvo_rigid.h"

namespace tarvo {

namespace {

constexpr int kLanes = kContactLanes;

// Per-contact terms of one batch, entry by entry over the lanes: the force and torque sums' three
// entries each, then S0's, S1's and S2's nine.
constexpr int kForceTerms = 6;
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

// Adds lanes [0, count) of terms into sums in lane order: each sum takes its contacts one after
// another, as the per-contact assembly adds them.
template <int Terms> void AddInLaneOrder(float* sums, const float (&terms)[Terms][kLanes], int count) {
    for (int l = 0; l < count; ++l) {
        for (int e = 0; e < Terms; ++e) {
            sums[e] += terms[e][l];
        }
    }
}

template <GradTarget G, bool WithDForce>
void SumBatch(const PassInputs& in, int first, bool wantGradient, double* energy, float (&forceSums)[kForceTerms],
              float (&stiffnessSums)[kStiffnessTerms], NdArray<float, 3>* forces) {
    const ContactDetectionResult& q = *in.detection;
    const int last = in.end - 1;
    const int count = std::min(kLanes, in.end - first);
    ContactLanes lanes;
    EvaluateContacts<G, WithDForce>(in.settings, q, *in.config, first, last, lanes);

    const bool queryWeights = !q.weights.empty();
    float wq[kLanes];
    float w[kLanes];
    float lever[3][kLanes];
    for (int l = 0; l < kLanes; ++l) {
        const size_t k = size_t(std::min(first + l, last));
        wq[l] = queryWeights ? q.weights[k] : 1.0f;
        w[l] = in.weights[size_t(q.sampleIndices[k])];
        const NdArray<float, 3>& x = (*in.points)[k];
        for (int a = 0; a < 3; ++a) {
            lever[a][l] = x[a] - in.com[a];
        }
    }
    if (energy != nullptr) {
        for (int l = 0; l < count; ++l) {
            const double e = queryWeights ? lanes.energy[l] * double(wq[l]) : lanes.energy[l];
            *energy = std::fma(e, double(w[l]), *energy);
        }
    }
    if (wantGradient) {
        float F[3][kLanes];
        float terms[kForceTerms][kLanes];
        for (int l = 0; l < kLanes; ++l) {
            for (int a = 0; a < 3; ++a) {
                F[a][l] = queryWeights ? lanes.force[a][l] * wq[l] : lanes.force[a][l];
                terms[a][l] = -w[l] * F[a][l];
            }
            // lever x f
            terms[3][l] = lever[1][l] * terms[2][l] - lever[2][l] * terms[1][l];
            terms[4][l] = lever[2][l] * terms[0][l] - lever[0][l] * terms[2][l];
            terms[5][l] = lever[0][l] * terms[1][l] - lever[1][l] * terms[0][l];
        }
        if (forces != nullptr) {
            for (int l = 0; l < count; ++l) {
                forces[first + l] = {F[0][l], F[1][l], F[2][l]};
            }
        }
        AddInLaneOrder(forceSums, terms, count);
    }
    if constexpr (WithDForce) {
        float Kp[3][3][kLanes];
        float X[3][3][kLanes];
        float terms[kStiffnessTerms][kLanes];
        for (int l = 0; l < kLanes; ++l) {
            for (int i = 0; i < 3; ++i) {
                for (int j = 0; j < 3; ++j) {
                    // The current state's derivative is symmetric: its upper triangle, mirrored.
                    const bool mirrored = G == GradTarget::CurrentState && i > j;
                    const float m = mirrored ? lanes.dforce[j][i][l] : lanes.dforce[i][j][l];
                    Kp[i][j][l] = -w[l] * (queryWeights ? m * wq[l] : m);
                }
            }
            // [lever]x, so that X u = lever x u.
            X[0][0][l] = 0.0f;
            X[0][1][l] = -lever[2][l];
            X[0][2][l] = lever[1][l];
            X[1][0][l] = lever[2][l];
            X[1][1][l] = 0.0f;
            X[1][2][l] = -lever[0][l];
            X[2][0][l] = -lever[1][l];
            X[2][1][l] = lever[0][l];
            X[2][2][l] = 0.0f;
            float XK[3][3];
            for (int i = 0; i < 3; ++i) {
                for (int j = 0; j < 3; ++j) {
                    XK[i][j] = X[i][0][l] * Kp[0][j][l] + X[i][1][l] * Kp[1][j][l] + X[i][2][l] * Kp[2][j][l];
                }
            }
            for (int i = 0; i < 3; ++i) {
                for (int j = 0; j < 3; ++j) {
                    terms[3 * i + j][l] = Kp[i][j][l];
                    terms[9 + 3 * i + j][l] = XK[i][j];
                    terms[18 + 3 * i + j][l] = XK[i][0] * X[0][j][l] + XK[i][1] * X[1][j][l] + XK[i][2] * X[2][j][l];
                }
            }
        }
        AddInLaneOrder(stiffnessSums, terms, count);
    }
}

template <GradTarget G, bool WithDForce>
void SumPair(const PassInputs& in, int begin, bool wantGradient, double* energy, RigidPairSums& sums,
             NdArray<float, 3>* forces) {
    float forceSums[kForceTerms] = {};
    float stiffnessSums[kStiffnessTerms] = {};
    for (int first = begin; first < in.end; first += kLanes) {
        SumBatch<G, WithDForce>(in, first, wantGradient, energy, forceSums, stiffnessSums, forces);
    }
    for (int a = 0; a < 3; ++a) {
        sums.force[a] = forceSums[a];
        sums.torque[a] = forceSums[3 + a];
    }
    for (int e = 0; e < 9; ++e) {
        sums.s0[e] = stiffnessSums[e];
        sums.s1[e] = stiffnessSums[9 + e];
        sums.s2[e] = stiffnessSums[18 + e];
    }
}

} // namespace

template <GradTarget G>
void EvaluateRigidPairContacts(const entt::basic_registry<entt::entity>& registry, entt::entity a, entt::entity b,
                               Interval<int> range, const ContactDetectionResult& detection,
                               const ContactParams& params, const ContactEvalConfig& config, float dt,
                               Span<const float> weights, const ContactJac& ja, const ContactJac& jb,
                               Allocator* allocator, double* energy, const ContactGradientView& gradient,
                               MatrixViewVariant& hessian, const RigidPairSlots* slots, NdArray<float, 3>* forces) {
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
                          gradient, hessian, wantHessian, stageStart, slots);
    }
}

template void EvaluateRigidPairContacts<GradTarget::CurrentState>(
    const entt::basic_registry<entt::entity>&, entt::entity, entt::entity, Interval<int>, const ContactDetectionResult&,
    const ContactParams&, const ContactEvalConfig&, float, Span<const float>, const ContactJac&, const ContactJac&,
    Allocator*, double*, const ContactGradientView&, MatrixViewVariant&, const RigidPairSlots*, NdArray<float, 3>*);
template void EvaluateRigidPairContacts<GradTarget::PreviousState>(
    const entt::basic_registry<entt::entity>&, entt::entity, entt::entity, Interval<int>, const ContactDetectionResult&,
    const ContactParams&, const ContactEvalConfig&, float, Span<const float>, const ContactJac&, const ContactJac&,
    Allocator*, double*, const ContactGradientView&, MatrixViewVariant&, const RigidPairSlots*, NdArray<float, 3>*);

} // namespace tarvo
