#include "contact/tarvo_contact_response.h"
#include "contact/tarvo_contact_response_lanes.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "tarvo_core/utils/isize.h"
#include "tarvo_core/utils/log.h"

namespace tarvo {

void CollisionResponseResult::Resize(int n, bool withEnergy, bool withForce, bool withDForce) {
    const size_t count = static_cast<size_t>(std::max(n, 0));
    if (withEnergy) {
        energy.ResizeUninitialized(count);
    }
    if (withForce) {
        force.Resize(count);
    }
    if (withDForce) {
        dforce.Resize(count);
    }
}

namespace {

// One batch of N contacts from first on: every lane computes the same per-contact values, whatever
// the batch it falls in.
template <GradTarget G, int N>
void EvaluateBatch(const ResponseSettings& s, const ContactDetectionResult& q, const ContactEvalConfig& config,
                   int first, bool assemEnergy, bool assemForce, bool assemDForce, CollisionResponseResult& out) {
    ContactLanes lanes;
    if (assemDForce) {
        EvaluateContacts<G, true>({s, q, config, first, first + N - 1, assemEnergy}, lanes);
    } else {
        EvaluateContacts<G, false>({s, q, config, first, first + N - 1, assemEnergy}, lanes);
    }
    for (int l = 0; l < N; ++l) {
        const size_t i = static_cast<size_t>(first + l);
        if (assemEnergy) {
            out.energy[i] = lanes.energy[l];
        }
        if (assemForce) {
            out.force[i] = {lanes.force[0][l], lanes.force[1][l], lanes.force[2][l]};
        }
        if (assemDForce) {
            const auto& m = lanes.dforce;
            if constexpr (G == GradTarget::CurrentState) {
                // Symmetric: the upper triangle, mirrored.
                out.dforce[i] = {Simd<float, 4>{m[0][0][l], m[0][1][l], m[0][2][l], 0.0f},
                                 Simd<float, 4>{m[0][1][l], m[1][1][l], m[1][2][l], 0.0f},
                                 Simd<float, 4>{m[0][2][l], m[1][2][l], m[2][2][l], 0.0f}};
            } else {
                out.dforce[i] = {Simd<float, 4>{m[0][0][l], m[0][1][l], m[0][2][l], 0.0f},
                                 Simd<float, 4>{m[1][0][l], m[1][1][l], m[1][2][l], 0.0f},
                                 Simd<float, 4>{m[2][0][l], m[2][1][l], m[2][2][l], 0.0f}};
            }
        }
    }
}

template <GradTarget G>
void DispatchBatch(int size, const ResponseSettings& s, const ContactDetectionResult& q,
                   const ContactEvalConfig& config, int first, bool e, bool f, bool d, CollisionResponseResult& out) {
    switch (size) {
    case 1: EvaluateBatch<G, 1>(s, q, config, first, e, f, d, out); break;
    case 2: EvaluateBatch<G, 2>(s, q, config, first, e, f, d, out); break;
    case 3: EvaluateBatch<G, 3>(s, q, config, first, e, f, d, out); break;
    case 4: EvaluateBatch<G, 4>(s, q, config, first, e, f, d, out); break;
    case 5: EvaluateBatch<G, 5>(s, q, config, first, e, f, d, out); break;
    case 6: EvaluateBatch<G, 6>(s, q, config, first, e, f, d, out); break;
    case 7: EvaluateBatch<G, 7>(s, q, config, first, e, f, d, out); break;
    case 8: EvaluateBatch<G, 8>(s, q, config, first, e, f, d, out); break;
    default: TARVO_ASSERT_MSG(false, "Unsupported batch size (%d).", size); break;
    }
}

} // namespace

template <GradTarget G>
void ComputeCollisionResponseRange(Interval<int> range, const ContactDetectionResult& contactQuery,
                                   const ContactParams& params, const ContactEvalConfig& config, float dt,
                                   bool assemEnergy, bool assemForce, bool assemDForce,
                                   CollisionResponseResult& outResponse) {
    // The checks keep the caller's expressions (an unsigned size against a signed count).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    TARVO_ASSERT(!assemEnergy || (outResponse.energy.size() == isize(contactQuery.sampleIndices)));
    TARVO_ASSERT(!assemForce || (outResponse.force.size() == isize(contactQuery.sampleIndices)));
    TARVO_ASSERT(!assemDForce || (outResponse.dforce.size() == isize(contactQuery.sampleIndices)));
#pragma GCC diagnostic pop
    if (range.begin < range.end && (assemEnergy || assemForce || assemDForce)) {
        const ResponseSettings settings = MakeResponseSettings(params, config, dt, contactQuery.penaltyScale);
        for (int i = range.begin; i < range.end; i += 8) {
            DispatchBatch<G>(std::min(range.end - i, 8), settings, contactQuery, config, i, assemEnergy, assemForce,
                             assemDForce, outResponse);
        }
    }
    ApplyContactWeights(contactQuery, range, outResponse);
}

template void ComputeCollisionResponseRange<GradTarget::CurrentState>(Interval<int>, const ContactDetectionResult&,
                                                                      const ContactParams&, const ContactEvalConfig&,
                                                                      float, bool, bool, bool,
                                                                      CollisionResponseResult&);
template void ComputeCollisionResponseRange<GradTarget::PreviousState>(Interval<int>, const ContactDetectionResult&,
                                                                       const ContactParams&, const ContactEvalConfig&,
                                                                       float, bool, bool, bool,
                                                                       CollisionResponseResult&);

void ApplyContactWeights(const ContactDetectionResult& contactQuery, Interval<int> range,
                         CollisionResponseResult& outResponse) {
    if (contactQuery.weights.empty() || range.begin >= range.end) {
        return;
    }
    for (int i = range.begin; i < range.end; ++i) {
        const size_t k = static_cast<size_t>(i);
        const float w = contactQuery.weights[k];
        if (!outResponse.energy.empty()) {
            outResponse.energy[k] *= double(w);
        }
        if (!outResponse.force.empty()) {
            for (size_t a = 0; a < 3; ++a) {
                outResponse.force[k][a] *= w;
            }
        }
        if (!outResponse.dforce.empty()) {
            for (size_t a = 0; a < 3; ++a) {
                outResponse.dforce[k][a] = outResponse.dforce[k][a] * w;
            }
        }
    }
}

float RecordTurnSpeed(const StageStartSlip& slip, const ContactDetectionResult& record) {
    const size_t n = record.stageStartPositions.size();
    if (n < 2) {
        return 0.0f;
    }
    float mean[3] = {0.0f, 0.0f, 0.0f};
    for (const NdArray<float, 3>& x : record.stageStartPositions) {
        for (size_t a = 0; a < 3; ++a) {
            mean[a] += x[a];
        }
    }
    for (float& m : mean) {
        m /= float(n);
    }
    float extent = 0.0f;
    for (const NdArray<float, 3>& x : record.stageStartPositions) {
        const float d[3] = {x[0] - mean[0], x[1] - mean[1], x[2] - mean[2]};
        extent = std::max(extent, d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    }
    const float* w = slip.angular;
    return std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]) * std::sqrt(extent);
}

// ---- pair parameters

namespace {

// How far into the smoothing band (a share of its half-width, from where force starts) a body's
// own weight may press a contact before its stiffness follows the load. At the default
// coefficient and band a 1 kg, 0.1 m cube (about 1 kPa) rests within it and keeps its coefficient.
constexpr float kLoadDepthInBand = 0.3f;
// The same for the load the bodies resting on a body hand down, up to kShallowCarriedRatio
// times its own weight. A heavy body on a light one decelerating under friction needs the normal
// force at the leading edge of the light one's footprint. At 30 % the ramp's soft start would hold
// that force about a centimetre inside the edge of a 0.1 m cube, half the pair's tipping margin (a
// 100 kg cube on a 1 kg one set sliding at mu 0.2 goes over); at 20 % (where a body made exactly
// touching rests) the pair slides and stops as one. Beyond the ratio the rest of the load keeps
// 30 %: a stiffer share would cost the Newton step of a 1e7 kg cube on a 1 kg slab its single
// precision.
constexpr float kCarriedDepthInBand = 0.2f;
constexpr float kShallowCarriedRatio = 1e4f;

// The ramp's r r' at `depth` into the band: the force per unit stiffness there.
float ForcePerStiffnessAtDepth(float h, float depth) {
    const float t = depth - 1.0f;
    const float r = h * (0.1875f + t * (0.5f + t * (0.375f - 0.0625f * t * t)));
    const float dr = 0.5f + t * (0.75f - 0.25f * t * t);
    return r * dr;
}

bool IsLoad(float pressure) {
    return pressure > 0.0f && std::isfinite(pressure);
}

} // namespace

float LoadFollowingPenalty(float penalty, float smoothingHalfDistance, float loadPressure) {
    return LoadFollowingPenalty(penalty, smoothingHalfDistance, loadPressure, 0.0f, 0.0f);
}

float LoadFollowingPenalty(float penalty, float smoothingHalfDistance, float ownPressure, float fromAbovePressure,
                           float handedDownPressure) {
    const float h = smoothingHalfDistance;
    const bool own = IsLoad(ownPressure);
    const bool fromAbove = IsLoad(fromAbovePressure);
    if (!(h > 0.0f) || (!own && !fromAbove)) {
        return penalty;
    }
    const float ownPart = own ? ownPressure : 0.0f;
    const float fromAbovePart = fromAbove ? fromAbovePressure : 0.0f;
    const float handedDown = IsLoad(handedDownPressure) ? std::min(handedDownPressure, fromAbovePart) : 0.0f;
    const float shallow = std::min(handedDown, kShallowCarriedRatio * ownPart);
    const float needed = (ownPart + (fromAbovePart - shallow)) / ForcePerStiffnessAtDepth(h, kLoadDepthInBand) +
                         shallow / ForcePerStiffnessAtDepth(h, kCarriedDepthInBand);
    return std::max(penalty, needed);
}

ContactParams CombineContactParams(const ContactParams& a, const ContactParams& b, bool colliderIsStatic,
                                   int collidingDimension, int pointCloudDimension, float pointRadius) {
    ContactParams out = b;
    out.viscousFrictionCoefficient = std::sqrt(a.viscousFrictionCoefficient * b.viscousFrictionCoefficient);
    out.coulombFrictionCoefficient = std::sqrt(a.coulombFrictionCoefficient * b.coulombFrictionCoefficient);
    out.normalViscousDampingCoefficient =
        std::sqrt(a.normalViscousDampingCoefficient * b.normalViscousDampingCoefficient);
    if (std::max(a.coulombFrictionCoefficient, a.viscousFrictionCoefficient) > 0.0f &&
        std::max(b.coulombFrictionCoefficient, b.viscousFrictionCoefficient) > 0.0f &&
        std::max(out.coulombFrictionCoefficient, out.viscousFrictionCoefficient) == 0.0f) {
        static std::once_flag warned;
        std::call_once(warned, [] {
            TARVO_LOG_WARNING("Inconsistent friction coefficients between the contact pair. No friction will be applied.");
        });
    }
    float penalty = 0.0f;
    if (colliderIsStatic) {
        out.frictionFalloffVel = a.frictionFalloffVel;
        penalty = a.penaltyCoefficient;
    } else {
        out.frictionFalloffVel = std::sqrt(a.frictionFalloffVel * b.frictionFalloffVel);
        penalty = std::sqrt(a.penaltyCoefficient * b.penaltyCoefficient);
    }
    // x^0 is 1 for every x (NaN included), as pow gives it: a surface against anything but a
    // point cloud, most pairs, skips both calls (made for each pair at each step).
    const auto power = [](double x, int exponent) { return exponent == 0 ? 1.0 : std::pow(x, double(exponent)); };
    const float curveScale = float(power(double(a.collidingPenaltyLengthScale), 2 - collidingDimension));
    const float pointScale = float(power(double(pointRadius), -pointCloudDimension));
    out.penaltyCoefficient = penalty * curveScale * pointScale;
    return out;
}

} // namespace tarvo
