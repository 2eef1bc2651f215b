/*
 * Turns detected contacts into penalty and friction energies, forces and force derivatives, and
 * merges the contact parameters of two bodies into one set. A call condenses its parameters into
 * ResponseSettings, then walks its index range in batches of up to eight, evaluates each contact
 * on its own and stores the results under the contact's index. Contact weights are multiplied in
 * last, in place. The output arrays must be sized for the whole contact list beforehand, since a
 * call fills only its own range. For CurrentState the result holds the elastic and dissipative
 * parts; for PreviousState it holds only the dissipative part, differentiated by the stage-start
 * position.
 */
#include "tarvo_contact_response.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "tarvo_core/utils/isize.h"
#include "tarvo_core/utils/log.h"

namespace tarvo {

// Arrays that are not requested keep their old size and content, and a negative n counts as zero.
void CollisionResponseResult::Resize(int n, bool withEnergy, bool withForce, bool withDForce) {
    const size_t count = static_cast<size_t>(std::max(n, 0));
    if (withEnergy) {
        // The energies start out uninitialised, so each one has to be assigned before it is read
        // or scaled. The batch evaluation assigns and does not accumulate.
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

using Vec3 = NdArray<float, 3>;

float Dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// The scalar settings of one call, tested once per call rather than per contact.
struct ResponseSettings {
    float k = 0.0f;
    float h = 0.0f;
    float threshold = 0.0f;
    float maxAlignment = 0.0f;
    float mu = 0.0f;
    float viscous = 0.0f; // c_v / dt
    float damping = 0.0f; // c_n / dt
    float epsilon = 0.0f;
    bool dissipation = false;
    bool coulomb = false;
    bool cinf = false;
    bool fade = false;
    // When set, friction uses the negated sample normal in place of the collider's gradient.
    bool frictionAlongSampleNormal = false;
};

// The smoothed penetration at distance delta: r, r' and r'' of the ramp that switches the
// contact on over [threshold - 2h, threshold].
struct Ramp {
    float r = 0.0f;
    float dr = 0.0f;
    float ddr = 0.0f;
};

// The middle of the band is at x = 0. With threshold 0 and h = 0.01, a distance of -0.01 gives x =
// 0, r = 0.001875 and r' = 0.5; at -0.02 the band ends with r = 0.01 and r' = 1, which meets the
// straight line r = x without a jump.
Ramp EvaluateRamp(const ResponseSettings& s, float delta, bool active) {
    const float h = s.h;
    const float x = s.threshold - h - delta;
    // With h = 0 there is no band: the ramp becomes max(x, 0) with a slope of 0 or 1, and the
    // divisions by h are skipped.
    const bool inBand = h > 0.0f && std::fabs(x) <= h;
    const float t = h > 0.0f ? x / h : 0.0f;
    const float t3 = t * t * t;
    Ramp out;
    out.r = inBand ? 0.1875f * h + x * (0.5f + 0.375f * t - 0.0625f * t3) : x;
    out.dr = inBand ? 0.5f + 0.75f * t - 0.25f * t3 : (x >= 0.0f ? 1.0f : 0.0f);
    out.ddr = inBand ? 0.75f * (1.0f - t * t) / h : 0.0f;
    // Beyond the threshold x is negative and must count as no penetration. Inside the band the
    // clamps remove small rounding errors at its ends, so the curvature cannot turn negative.
    out.r = std::max(out.r, 0.0f);
    out.dr = std::min(std::max(out.dr, 0.0f), 1.0f);
    out.ddr = std::max(out.ddr, 0.0f);
    // A contact rejected by alignment gets a zero ramp, which zeroes its elastic terms and,
    // through the lagged ramp, its normal force for friction.
    if (!active) {
        out = Ramp{};
    }
    return out;
}

// One contact's outputs before weighting.
struct ContactOutput {
    double energy = 0.0;
    float force[3] = {0.0f, 0.0f, 0.0f};
    float dforce[3][3] = {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}};
};

// Without WithDForce the derivative is left at zero: a residual-only pass does not pay for it.
template <GradTarget G, bool WithDForce>
ContactOutput EvaluateContact(const ResponseSettings& s, const ContactDetectionResult& q,
                              const ContactEvalConfig& config, int i) {
    const size_t k = static_cast<size_t>(i);
    const Vec3& p = q.colliderPositions[k];
    const Vec3& p0 = q.stageStartPositions[k];
    const float d = q.sdfInfo.distances[k];
    const Vec3& n = q.sdfInfo.gradients[k];
    // The optional arrays are indexed only under their flags: the stage-start gradients need
    // explicitNormals, the sample normals need checkNormalAlignment.
    const Vec3& n2 = config.explicitNormals ? q.stageStartSdfInfo.gradients[k] : n;
    const Vec3 zero{0.0f, 0.0f, 0.0f};
    const Vec3& c = config.checkNormalAlignment ? q.sampleNormals[k] : zero;
    // Opposing normals give -1, the best alignment. Without the check -1 is assumed, so the
    // contact stays active for any maxAlignment of at least -1.
    const float alignment = config.checkNormalAlignment ? Dot(c, n2) : -1.0f;
    const bool active = s.maxAlignment >= alignment;

    ContactOutput out;
    const Ramp now = EvaluateRamp(s, d, active);
    if constexpr (G == GradTarget::CurrentState) {
        // The elastic energy is k/2 * r^2. Since r falls as the distance grows, the force k * r *
        // r' points along the gradient n, out of the collider.
        const float lambda = s.k * now.r * now.dr;
        out.energy = 0.5 * double(s.k) * (double(now.r) * double(now.r));
        for (int a = 0; a < 3; ++a) {
            out.force[a] = lambda * n[size_t(a)];
        }
        if constexpr (WithDForce) {
            // Derivative of the force along n. The change of n itself with position is left out,
            // so the matrix is a multiple of n n^T and never has a positive eigenvalue.
            const float slope = s.k * (now.dr * now.dr + now.r * now.ddr);
            for (int a = 0; a < 3; ++a) {
                for (int b = 0; b < 3; ++b) {
                    out.dforce[a][b] = -slope * n[size_t(a)] * n[size_t(b)];
                }
            }
        }
    }
    if (!s.dissipation) {
        return out;
    }

    // The normal force that scales friction and damping, lagged by default.
    const float laggedDistance = config.explicitNormals ? q.stageStartSdfInfo.distances[k]
                                                        : d - (n[0] * (p[0] - p0[0]) + n[1] * (p[1] - p0[1]) +
                                                               n[2] * (p[2] - p0[2]));
    const Ramp lagged = EvaluateRamp(s, laggedDistance, active);
    float normalForce = s.k * lagged.r * lagged.dr;
    // Minus the derivative of normalForce by the lagged distance. Only the PreviousState branch
    // uses it.
    float normalSlope = s.k * (lagged.dr * lagged.dr + lagged.r * lagged.ddr);
    // Uses the present penetration in place of the lagged one. The CurrentState force and
    // derivative below still treat normalForce as a constant, so no slope term is added for it.
    if (G == GradTarget::CurrentState && config.implicitNormalForceForDissipation) {
        normalForce = s.k * now.r * now.dr;
    }
    if (s.fade) {
        // Runs from 1 for opposing normals down to 0 at the alignment limit: with maxAlignment 0,
        // an alignment of -0.5 gives 0.5. MakeSettings enables fading only for maxAlignment above
        // -1, which keeps the divisor positive.
        const float fade = (s.maxAlignment - alignment) / (s.maxAlignment + 1.0f);
        normalForce *= fade;
        normalSlope *= fade;
    }

    // The friction normal and the split of the stage displacement.
    Vec3 nu = n2;
    if (s.frictionAlongSampleNormal) {
        nu = {-c[0], -c[1], -c[2]};
    } else if (!q.unitGradients) {
        const float length = std::sqrt(Dot(n2, n2));
        // A gradient this short has no usable direction. A zero normal then makes un zero and
        // leaves the whole displacement in ut, so friction resists motion in all directions.
        const bool degenerate = length < 1e-4f;
        for (size_t a = 0; a < 3; ++a) {
            nu[a] = degenerate ? 0.0f : n2[a] / length;
        }
    }
    const Vec3 u{p[0] - p0[0], p[1] - p0[1], p[2] - p0[2]};
    const float un = Dot(nu, u);
    const Vec3 ut{u[0] - un * nu[0], u[1] - un * nu[1], u[2] - un * nu[2]};
    const float tangential = std::sqrt(Dot(ut, ut));

    // Coulomb regularisation: F(s), F'(s)/s and F''(s).
    float coulombValue = 0.0f;
    // Stored already divided by the slip, so that multiplying by the vector ut gives the friction
    // direction without normalising it.
    float coulombSlope = 0.0f;
    float coulombCurvature = 0.0f;
    if (s.coulomb) {
        const float eps = s.epsilon;
        if (s.cinf) {
            // F = sqrt(eps^2/4 + s^2) - eps/2, smooth everywhere and zero at no slip. MakeSettings
            // keeps eps positive in this model, so root cannot be zero.
            const float q2 = 0.25f * eps * eps + tangential * tangential;
            const float root = std::sqrt(q2);
            coulombValue = root - 0.5f * eps;
            coulombSlope = 1.0f / root;
            coulombCurvature = 0.25f * eps * eps / (q2 * root);
        } else {
            // Below eps the curve is s * rho * (1 - rho/3), above it s - eps/3; both give 2/3 *
            // eps at s = eps. With eps = 0.001 and s = 0.0005, rho is 0.5, the slope over s is
            // 1500 and the curvature 1000. An eps of zero always takes the sliding side, which
            // never divides by it.
            const bool sliding = tangential >= eps;
            const float rho = sliding ? 0.0f : tangential / eps;
            const float third = 0.33333334f;
            coulombValue = sliding ? tangential - eps * third : tangential * rho * (1.0f - rho * third);
            // At zero slip the reciprocal would be infinite, and its product with the zero vector
            // ut would be NaN.
            const float inverse = tangential * tangential == 0.0f ? 0.0f : 1.0f / tangential;
            coulombSlope = sliding ? inverse : (2.0f - rho) / eps;
            coulombCurvature = sliding ? 0.0f : 2.0f * (1.0f - rho) / eps;
        }
    }

    // Dissipation potential per unit of normal force, in terms of the displacement over the stage.
    // The division by dt is already inside viscous and damping.
    const double dissipation = double(s.mu) * double(coulombValue) +
                               0.5 * double(s.viscous) * (double(tangential) * double(tangential)) +
                               0.5 * double(s.damping) * (double(un) * double(un));
    const float tangentialScale = s.mu * coulombSlope + s.viscous;
    float gradient[3];
    for (size_t a = 0; a < 3; ++a) {
        gradient[a] = tangentialScale * ut[a] + s.damping * un * nu[a];
    }
    float hessian[3][3] = {};
    if constexpr (WithDForce) {
        // Along the slip direction the true stiffness is the curvature, not the slope over s, and
        // the rank-one term corrects that. The fitted variant leaves it out and keeps the larger
        // tangential stiffness in all tangent directions.
        const bool rankOne = s.coulomb && tangential > 1e-11f && !config.fittedFrictionHessian;
        // The smallest normal float keeps this finite at zero slip, so that multiplying by a zero
        // rankOneScale gives zero and not NaN.
        const float inverseLength = 1.0f / (tangential + 1.17549435e-38f);
        const float rankOneScale = rankOne ? s.mu * (coulombSlope - coulombCurvature) : 0.0f;
        for (size_t a = 0; a < 3; ++a) {
            for (size_t b = 0; b < 3; ++b) {
                const float identity = a == b ? 1.0f : 0.0f;
                hessian[a][b] = tangentialScale * (identity - nu[a] * nu[b]) + s.damping * nu[a] * nu[b] -
                                rankOneScale * (ut[a] * inverseLength) * (ut[b] * inverseLength);
            }
        }
    }

    if constexpr (G == GradTarget::CurrentState) {
        out.energy += double(normalForce) * dissipation;
        for (size_t a = 0; a < 3; ++a) {
            // The force is minus the gradient of the energy, hence the subtraction from the
            // elastic part.
            out.force[a] -= normalForce * gradient[a];
            if constexpr (WithDForce) {
                for (size_t b = 0; b < 3; ++b) {
                    out.dforce[a][b] -= normalForce * hessian[a][b];
                }
            }
        }
    } else {
        const Vec3& laggedGradient = config.explicitNormals ? q.stageStartSdfInfo.gradients[k] : n;
        out.energy = double(normalForce) * dissipation;
        for (size_t a = 0; a < 3; ++a) {
            // The potential depends on the stage-start position in two ways: through the
            // displacement, which gives the gradient term, and through the lagged distance, which
            // gives the slope term.
            out.force[a] = normalForce * gradient[a] + normalSlope * float(dissipation) * laggedGradient[a];
            if constexpr (WithDForce) {
                for (size_t b = 0; b < 3; ++b) {
                    // Entry [a][b] tells how component a of the current dissipative force changes
                    // when the stage-start position moves along b. The product of two different
                    // vectors makes this matrix unsymmetric in general.
                    out.dforce[a][b] = normalForce * hessian[a][b] + normalSlope * gradient[a] * laggedGradient[b];
                }
            }
        }
    }
    return out;
}

// One batch of N contacts from first on: every lane computes the same per-contact values, whatever
// the batch it falls in.
template <GradTarget G, int N>
void EvaluateBatch(const ResponseSettings& s, const ContactDetectionResult& q, const ContactEvalConfig& config,
                   int first, bool assemEnergy, bool assemForce, bool assemDForce, CollisionResponseResult& out) {
    ContactOutput lanes[N];
    for (int l = 0; l < N; ++l) {
        // The run-time flag picks a compiled variant here, so the per-contact code carries no test
        // for it.
        lanes[l] = assemDForce ? EvaluateContact<G, true>(s, q, config, first + l)
                               : EvaluateContact<G, false>(s, q, config, first + l);
    }
    for (int l = 0; l < N; ++l) {
        const size_t i = static_cast<size_t>(first + l);
        if (assemEnergy) {
            out.energy[i] = lanes[l].energy;
        }
        if (assemForce) {
            out.force[i] = {lanes[l].force[0], lanes[l].force[1], lanes[l].force[2]};
        }
        if (assemDForce) {
            const auto& m = lanes[l].dforce;
            if constexpr (G == GradTarget::CurrentState) {
                // Symmetric: the upper triangle, mirrored.
                out.dforce[i] = {Simd<float, 4>{m[0][0], m[0][1], m[0][2], 0.0f},
                                 Simd<float, 4>{m[0][1], m[1][1], m[1][2], 0.0f},
                                 Simd<float, 4>{m[0][2], m[1][2], m[2][2], 0.0f}};
            } else {
                // Stored in full by rows, since mirroring one triangle would corrupt the
                // unsymmetric matrix.
                out.dforce[i] = {Simd<float, 4>{m[0][0], m[0][1], m[0][2], 0.0f},
                                 Simd<float, 4>{m[1][0], m[1][1], m[1][2], 0.0f},
                                 Simd<float, 4>{m[2][0], m[2][1], m[2][2], 0.0f}};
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
    // The caller passes sizes from 1 to 8; with any other size nothing is written.
    default: TARVO_ASSERT_MSG(false, "Unsupported batch size (%d).", size); break;
    }
}

ResponseSettings MakeSettings(const ContactParams& params, const ContactEvalConfig& config, float dt) {
    ResponseSettings s;
    s.k = params.penaltyCoefficient;
    s.h = params.penaltySmoothingHalfDistance;
    // The padding moves the point where the penalty starts outwards, so contacts are felt at a
    // larger distance.
    s.threshold = params.penaltyThresholdDefault + (config.usePaddedThreshold ? params.penaltyThresholdExtraPadding : 0.0f);
    s.maxAlignment = params.maxAlignmentNormals;
    const bool knownModel = config.frictionModel == int32_t(CoulombFrictionModel::C1Regularized) ||
                            config.frictionModel == int32_t(CoulombFrictionModel::CinfRegularized);
    // An infinite step (the inverse-kinematics solve) has no dissipation; dt <= 0 or NaN is
    // excluded by the stage.
    s.dissipation = (params.coulombFrictionCoefficient > 0.0f || params.viscousFrictionCoefficient > 0.0f ||
                     params.normalViscousDampingCoefficient > 0.0f) &&
                    std::isfinite(dt);
    // An unknown friction model turns off only the Coulomb part; viscous friction and normal
    // damping still act.
    s.coulomb = s.dissipation && params.coulombFrictionCoefficient > 0.0f && knownModel;
    s.mu = s.coulomb ? params.coulombFrictionCoefficient : 0.0f;
    // The potential is quadratic in displacement, so one division by dt makes its gradient
    // coefficient times velocity. A coefficient of 2 with dt = 0.01 gives 200.
    s.viscous = s.dissipation && params.viscousFrictionCoefficient > 0.0f ? params.viscousFrictionCoefficient / dt : 0.0f;
    s.damping = s.dissipation && params.normalViscousDampingCoefficient > 0.0f
                    ? params.normalViscousDampingCoefficient / dt
                    : 0.0f;
    s.cinf = config.frictionModel == int32_t(CoulombFrictionModel::CinfRegularized);
    // The falloff velocity becomes a slip distance: 0.1 with dt = 0.01 gives 0.001. For an
    // infinite dt the value is meaningless, but dissipation is off then and it is not used.
    s.epsilon = dt * params.frictionFalloffVel;
    if (s.cinf) {
        // The smooth model divides by a root that would vanish at zero slip if epsilon were zero.
        s.epsilon = std::max(s.epsilon, 1.1920929e-7f);
    }
    s.fade = config.fadeFriction && config.checkNormalAlignment && s.maxAlignment > -1.0f;
    s.frictionAlongSampleNormal = !params.frictionWithColliderNormal && config.checkNormalAlignment;
    return s;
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
    // Sizes are compared with the full contact count, not with the range, because results are
    // stored under absolute contact indices.
    TARVO_ASSERT(!assemForce || (outResponse.force.size() == isize(contactQuery.sampleIndices)));
    TARVO_ASSERT(!assemDForce || (outResponse.dforce.size() == isize(contactQuery.sampleIndices)));
#pragma GCC diagnostic pop
    if (range.begin < range.end && (assemEnergy || assemForce || assemDForce)) {
        const ResponseSettings settings = MakeSettings(params, config, dt);
        // A range of 0 to 20 is handled as batches of 8, 8 and 4.
        for (int i = range.begin; i < range.end; i += 8) {
            DispatchBatch<G>(std::min(range.end - i, 8), settings, contactQuery, config, i, assemEnergy, assemForce,
                             assemDForce, outResponse);
        }
    }
    // Has to follow the batches, which overwrite the entries it scales.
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

// Scales in place, so a second call on the same entries would apply the weights twice. An empty
// weight list leaves the results unscaled, as if each weight were 1.
void ApplyContactWeights(const ContactDetectionResult& contactQuery, Interval<int> range,
                         CollisionResponseResult& outResponse) {
    if (contactQuery.weights.empty() || range.begin >= range.end) {
        return;
    }
    for (int i = range.begin; i < range.end; ++i) {
        const size_t k = static_cast<size_t>(i);
        const float w = contactQuery.weights[k];
        // Arrays are picked by being non-empty, not by the assembly flags of the caller.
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

// ---- pair parameters

ContactParams CombineContactParams(const ContactParams& a, const ContactParams& b, bool colliderIsStatic,
                                   int collidingDimension, int pointCloudDimension, float pointRadius) {
    // Fields not set below, such as the smoothing distance, the thresholds and the alignment
    // limit, come from b alone.
    ContactParams out = b;
    out.viscousFrictionCoefficient = std::sqrt(a.viscousFrictionCoefficient * b.viscousFrictionCoefficient);
    // A geometric mean: 0.4 and 0.9 give 0.6, and a zero on either side switches the term off for
    // the pair.
    out.coulombFrictionCoefficient = std::sqrt(a.coulombFrictionCoefficient * b.coulombFrictionCoefficient);
    out.normalViscousDampingCoefficient =
        std::sqrt(a.normalViscousDampingCoefficient * b.normalViscousDampingCoefficient);
    // Reached when each side has friction but of different kinds, for example Coulomb only against
    // viscous only: both products are then zero. The warning is issued once per process, even with
    // several threads.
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
        // A static collider contributes no stiffness or falloff velocity of its own; the friction
        // and damping coefficients above are still averaged with it.
        penalty = a.penaltyCoefficient;
    } else {
        out.frictionFalloffVel = std::sqrt(a.frictionFalloffVel * b.frictionFalloffVel);
        penalty = std::sqrt(a.penaltyCoefficient * b.penaltyCoefficient);
    }
    // The length scale to the power 2 - dimension: 1 for a surface, the length itself for a curve,
    // its reciprocal for a volume.
    const float curveScale = float(std::pow(double(a.collidingPenaltyLengthScale), double(2 - collidingDimension)));
    // A radius of 0.05 gives 400 for dimension 2. For dimension 0 the factor is 1, whatever the
    // radius.
    const float pointScale = float(std::pow(double(pointRadius), -double(pointCloudDimension)));
    out.penaltyCoefficient = penalty * curveScale * pointScale;
    return out;
}

} // namespace tarvo
