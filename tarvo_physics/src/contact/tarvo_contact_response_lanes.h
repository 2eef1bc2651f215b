#pragma once

// The penalty and friction response of contacts evaluated eight at a time, one contact a lane of
// eight-lane vectors. Shared by the per-contact response and the rigid pair's pass, so both compute
// every contact with the same operations in the same order. Files that include this
// are compiled with -fno-math-errno and -fno-trapping-math, so that the lane loops vectorise
// (and -Wno-psabi: the lane vectors pass between inline helpers only).

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#if defined(__AVX__)
#include <immintrin.h>
#endif

#include "contact/tarvo_contact_response.h"

namespace tarvo {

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
    // With the stage-start slip given: the band narrows to dt times the contact's slip speed then,
    // not below stickFloor.
    bool narrowStick = false;
    float dt = 0.0f;
    float stickFloor = 0.0f;
    float slipLinear[3] = {};
    float slipAngular[3] = {};
    float turnSpeed = 0.0f;
    bool dissipation = false;
    bool coulomb = false;
    bool cinf = false;
    bool fade = false;
    bool frictionAlongSampleNormal = false;
};

// Eight lanes as compiler vectors (GCC and clang): AVX registers where the build has them, pairs of
// SSE registers or scalars where it does not. Lane-wise arithmetic is the scalar arithmetic (nothing
// is contracted into fused multiply-adds, sqrt and division are correctly rounded in every form), so
// each lane gets what the scalar formula gives, whatever the build.
constexpr int kContactLanes = 8;
using FloatLanes = float __attribute__((vector_size(32)));
using MaskLanes = int32_t __attribute__((vector_size(32)));
using DoubleLanes = double __attribute__((vector_size(64)));

inline FloatLanes Splat(float x) { return FloatLanes{x, x, x, x, x, x, x, x}; }
// The lanes of a where the mask is set, else those of b.
inline FloatLanes Select(MaskLanes mask, FloatLanes a, FloatLanes b) { return mask ? a : b; }
// std::max(x, 0.0f) and std::min(x, 1.0f) lane by lane, NaN lanes kept as std::max and std::min keep them.
inline FloatLanes AtLeastZero(FloatLanes x) { return Select(x < Splat(0.0f), Splat(0.0f), x); }
inline FloatLanes AtMostOne(FloatLanes x) { return Select(Splat(1.0f) < x, Splat(1.0f), x); }
inline FloatLanes Abs(FloatLanes x) {
    MaskLanes bits;
    __builtin_memcpy(&bits, &x, sizeof(bits));
    bits &= MaskLanes{} + 0x7fffffff;
    FloatLanes out;
    __builtin_memcpy(&out, &bits, sizeof(out));
    return out;
}
inline FloatLanes Sqrt(FloatLanes x) {
    FloatLanes out;
    for (int l = 0; l < kContactLanes; ++l) {
        out[l] = __builtin_sqrtf(x[l]);
    }
    return out;
}

// The floats [8 i, 8 i + 8) of the `count` floats at values as lanes; lanes past count are
// undefined. With AVX a masked load, which reads nothing past the end; without it a copy.
inline FloatLanes LoadPartialLanes(const float* values, int i, int count) {
#if defined(__AVX__)
    const __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(count - 8 * i), index);
    const __m256 loaded = _mm256_maskload_ps(values + 8 * i, mask);
    FloatLanes out;
    __builtin_memcpy(&out, &loaded, sizeof(out));
    return out;
#else
    FloatLanes out = {};
    const int n = std::min(std::max(count - 8 * i, 0), kContactLanes);
    __builtin_memcpy(&out, values + 8 * i, size_t(n) * sizeof(float));
    return out;
#endif
}

// Contacts [first, first + 8) of a field of the detection record as lanes; the lanes past `last`
// are undefined (a caller keeps the lanes it needs).
inline FloatLanes LoadLanes(const float* values, int first, int last) {
    if (first + kContactLanes - 1 <= last) {
        FloatLanes out;
        __builtin_memcpy(&out, values + first, sizeof(out));
        return out;
    }
    return LoadPartialLanes(values + first, 0, last - first + 1);
}

// The same for a field of three-vectors, split into a lane vector for each axis.
inline void LoadVec3Lanes(const NdArray<float, 3>* values, int first, int last, FloatLanes (&out)[3]) {
    static_assert(sizeof(NdArray<float, 3>) == 3 * sizeof(float));
    const float* rows = reinterpret_cast<const float*>(values + first);
    const bool whole = first + kContactLanes - 1 <= last;
#if defined(__AVX__)
    // The 24 floats as quarters q0..q5 paired (q0, q3), (q1, q4), (q2, q5): each 128-bit half then
    // holds four contacts in the same pattern, and in-half shuffles split the axes.
    __m128 q[6];
    if (whole) {
        for (int c = 0; c < 6; ++c) {
            q[c] = _mm_loadu_ps(rows + 4 * c);
        }
    } else {
        const __m128i count = _mm_set1_epi32(3 * (last - first + 1));
        for (int c = 0; c < 6; ++c) {
            const __m128i index = _mm_setr_epi32(4 * c, 4 * c + 1, 4 * c + 2, 4 * c + 3);
            q[c] = _mm_maskload_ps(rows + 4 * c, _mm_cmpgt_epi32(count, index));
        }
    }
    const __m256 m03 = _mm256_insertf128_ps(_mm256_castps128_ps256(q[0]), q[3], 1);
    const __m256 m14 = _mm256_insertf128_ps(_mm256_castps128_ps256(q[1]), q[4], 1);
    const __m256 m25 = _mm256_insertf128_ps(_mm256_castps128_ps256(q[2]), q[5], 1);
    const __m256 xy = _mm256_shuffle_ps(m14, m25, _MM_SHUFFLE(2, 1, 3, 2));
    const __m256 yz = _mm256_shuffle_ps(m03, m14, _MM_SHUFFLE(1, 0, 2, 1));
    const __m256 axes[3] = {_mm256_shuffle_ps(m03, xy, _MM_SHUFFLE(2, 0, 3, 0)),
                            _mm256_shuffle_ps(yz, xy, _MM_SHUFFLE(3, 1, 2, 0)),
                            _mm256_shuffle_ps(yz, m25, _MM_SHUFFLE(3, 0, 3, 1))};
    __builtin_memcpy(out, axes, sizeof(axes));
#else
    FloatLanes v[3];
    if (whole) {
        __builtin_memcpy(v, rows, sizeof(v));
    } else {
        for (int i = 0; i < 3; ++i) {
            v[i] = LoadPartialLanes(rows, i, 3 * (last - first + 1));
        }
    }
    // Axis a of contact l is float 3 l + a of the 24: the first sixteen pick from v[0] and v[1],
    // the rest from v[2].
    const FloatLanes x = __builtin_shufflevector(v[0], v[1], 0, 3, 6, 9, 12, 15, 0, 0);
    const FloatLanes y = __builtin_shufflevector(v[0], v[1], 1, 4, 7, 10, 13, 0, 0, 0);
    const FloatLanes z = __builtin_shufflevector(v[0], v[1], 2, 5, 8, 11, 14, 0, 0, 0);
    out[0] = __builtin_shufflevector(x, v[2], 0, 1, 2, 3, 4, 5, 10, 13);
    out[1] = __builtin_shufflevector(y, v[2], 0, 1, 2, 3, 4, 8, 11, 14);
    out[2] = __builtin_shufflevector(z, v[2], 0, 1, 2, 3, 4, 9, 12, 15);
#endif
}

// The smoothed penetration at distance delta, lane by lane: r, r' and r'' of the ramp that switches
// the contact on over its smoothing band [threshold - 2h, threshold] (SmoothingBandWidth); zero in
// the lanes whose contact is off.
struct RampLanes {
    FloatLanes r;
    FloatLanes dr;
    FloatLanes ddr;
};

inline RampLanes EvaluateRamp(const ResponseSettings& s, FloatLanes delta, MaskLanes active) {
    const float h = s.h;
    const FloatLanes x = Splat(s.threshold - h) - delta;
    const FloatLanes zero = Splat(0.0f);
    MaskLanes inBand = MaskLanes{};
    FloatLanes t = zero;
    if (h > 0.0f) {
        inBand = Abs(x) <= Splat(h);
        t = x / h;
    }
    const FloatLanes t3 = t * t * t;
    const FloatLanes r = Select(inBand, 0.1875f * h + x * (0.5f + 0.375f * t - 0.0625f * t3), x);
    const FloatLanes dr = Select(inBand, 0.5f + 0.75f * t - 0.25f * t3, Select(x >= zero, Splat(1.0f), zero));
    const FloatLanes ddr = h > 0.0f ? Select(inBand, 0.75f * (1.0f - t * t) / h, zero) : zero;
    RampLanes out;
    out.r = Select(active, AtLeastZero(r), zero);
    out.dr = Select(active, AtMostOne(AtLeastZero(dr)), zero);
    out.ddr = Select(active, AtLeastZero(ddr), zero);
    return out;
}

// The outputs of eight contacts before weighting, lane by lane. Without WithDForce the derivative
// is not computed: a residual-only pass does not pay for it; nor is the energy unless asked for. The
// current state's derivative is symmetric, and only its upper triangle (dforce[a][b], a <= b) is
// filled.
struct ContactLanes {
    DoubleLanes energy;
    FloatLanes force[3];
    FloatLanes dforce[3][3];
};

// The steps of EvaluateContacts below. Each is inlined into it: the lanes stay in registers, and
// a call would pass every one of them through memory.
#define TARVO_LANE_STEP [[gnu::always_inline]] inline

// The per-contact inputs of eight contacts as lanes. With the stage displacements given,
// `displacement` holds them and `d` is the distance moved by them; without, `displacement` is
// not read. `c` is zero unless the normals' alignment is checked, `ss` unless the stage-start
// positions are read.
struct ContactInputLanes {
    FloatLanes d;
    FloatLanes p[3];
    FloatLanes n[3];
    FloatLanes n2[3];
    FloatLanes c[3];
    FloatLanes ss[3];
    FloatLanes displacement[3];
    FloatLanes alignment;
    MaskLanes active;
};

TARVO_LANE_STEP void LoadContactInputs(const ResponseSettings& s, const ContactDetectionResult& q,
                                       const ContactEvalConfig& config, int first, int last, ContactInputLanes& in) {
    const FloatLanes zero = Splat(0.0f);
    for (int a = 0; a < 3; ++a) {
        in.c[a] = zero;
    }
    in.d = LoadLanes(q.sdfInfo.distances.data(), first, last);
    LoadVec3Lanes(q.colliderPositions.data(), first, last, in.p);
    LoadVec3Lanes(q.sdfInfo.gradients.data(), first, last, in.n);
    if (config.explicitNormals) {
        LoadVec3Lanes(q.stageStartSdfInfo.gradients.data(), first, last, in.n2);
    } else {
        for (int a = 0; a < 3; ++a) {
            in.n2[a] = in.n[a];
        }
    }
    in.alignment = Splat(-1.0f);
    if (config.checkNormalAlignment) {
        LoadVec3Lanes(q.sampleNormals.data(), first, last, in.c);
        in.alignment = in.c[0] * in.n2[0] + in.c[1] * in.n2[1] + in.c[2] * in.n2[2];
    }
    in.active = Splat(s.maxAlignment) >= in.alignment;
    for (int a = 0; a < 3; ++a) {
        in.ss[a] = zero;
    }
    if (config.stageDisplacements != nullptr || s.dissipation) {
        LoadVec3Lanes(q.stageStartPositions.data(), first, last, in.ss);
    }
    // With the stage displacements given, the distance is taken at the stage-start position moved
    // by them, to first order from the measured one: the measured distance keeps the rounding of
    // the current position, a step of the position's spacing that a Newton step below it does not
    // move, where the stage-start rounding stays the same through the stage.
    if (config.stageDisplacements != nullptr) {
        LoadVec3Lanes(config.stageDisplacements, first, last, in.displacement);
        FloatLanes error = zero;
        for (int a = 0; a < 3; ++a) {
            const FloatLanes measured = in.p[a] - in.ss[a];
            error += in.n[a] * (in.displacement[a] - measured);
        }
        in.d += error;
    }
}

// The penalty's energy, force and derivative from the ramp at the current distance; zero for the
// previous state, which the penalty does not depend on.
template <GradTarget G, bool WithDForce>
TARVO_LANE_STEP void SetPenaltyResponse(const ResponseSettings& s, const RampLanes& now, const FloatLanes (&n)[3],
                                        bool withEnergy, ContactLanes& out) {
    const FloatLanes zero = Splat(0.0f);
    if constexpr (G == GradTarget::CurrentState) {
        const FloatLanes lambda = s.k * now.r * now.dr;
        if (withEnergy) {
            const DoubleLanes r = __builtin_convertvector(now.r, DoubleLanes);
            out.energy = 0.5 * double(s.k) * (r * r);
        }
        for (int a = 0; a < 3; ++a) {
            out.force[a] = lambda * n[a];
        }
        if constexpr (WithDForce) {
            const FloatLanes slope = s.k * (now.dr * now.dr + now.r * now.ddr);
            for (int a = 0; a < 3; ++a) {
                for (int b = a; b < 3; ++b) {
                    out.dforce[a][b] = -slope * n[a] * n[b];
                }
            }
        }
    } else {
        out.energy = DoubleLanes{};
        for (int a = 0; a < 3; ++a) {
            out.force[a] = zero;
            if constexpr (WithDForce) {
                for (int b = 0; b < 3; ++b) {
                    out.dforce[a][b] = zero;
                }
            }
        }
    }
}

// What friction and damping read of eight contacts: the stage displacement `du` split along the
// friction normal `nu` (un) and across it (ut, of length `tangential`); the normal force that
// scales them and its slope; the regularised Coulomb F(s), F'(s)/s and F''(s) at the slip.
struct FrictionLanes {
    FloatLanes du[3];
    FloatLanes normalForce;
    FloatLanes normalSlope;
    FloatLanes nu[3];
    FloatLanes un;
    FloatLanes ut[3];
    FloatLanes tangential;
    // The stick band of each contact: the slip over which its Coulomb force grows to full.
    FloatLanes epsilon;
    FloatLanes coulombValue;
    FloatLanes coulombSlope;
    FloatLanes coulombCurvature;
};

// The stage displacement of each contact, and the normal force that scales friction and
// damping, lagged by default.
template <GradTarget G>
TARVO_LANE_STEP void EvaluateFrictionNormalForce(const ResponseSettings& s, const ContactDetectionResult& q,
                                                 const ContactEvalConfig& config, int first, int last,
                                                 const ContactInputLanes& in, const RampLanes& now, FrictionLanes& f) {
    for (int a = 0; a < 3; ++a) {
        f.du[a] = config.stageDisplacements != nullptr ? in.displacement[a] : in.p[a] - in.ss[a];
    }
    const FloatLanes laggedDistance =
        config.explicitNormals ? LoadLanes(q.stageStartSdfInfo.distances.data(), first, last)
                               : in.d - (in.n[0] * f.du[0] + in.n[1] * f.du[1] + in.n[2] * f.du[2]);
    const RampLanes lagged = EvaluateRamp(s, laggedDistance, in.active);
    f.normalForce = s.k * lagged.r * lagged.dr;
    f.normalSlope = s.k * (lagged.dr * lagged.dr + lagged.r * lagged.ddr);
    if (G == GradTarget::CurrentState && config.implicitNormalForceForDissipation) {
        f.normalForce = s.k * now.r * now.dr;
    }
    if (s.fade) {
        const FloatLanes fade = (s.maxAlignment - in.alignment) / (s.maxAlignment + 1.0f);
        f.normalForce *= fade;
        f.normalSlope *= fade;
    }
}

// The friction normal and the split of the stage displacement.
TARVO_LANE_STEP void SplitStageDisplacement(const ResponseSettings& s, const ContactDetectionResult& q,
                                            const ContactInputLanes& in, FrictionLanes& f) {
    const FloatLanes zero = Splat(0.0f);
    for (int a = 0; a < 3; ++a) {
        f.nu[a] = s.frictionAlongSampleNormal ? -in.c[a] : in.n2[a];
    }
    if (!s.frictionAlongSampleNormal && !q.unitGradients) {
        const FloatLanes length = Sqrt(in.n2[0] * in.n2[0] + in.n2[1] * in.n2[1] + in.n2[2] * in.n2[2]);
        const MaskLanes degenerate = length < 1e-4f;
        for (int a = 0; a < 3; ++a) {
            f.nu[a] = Select(degenerate, zero, in.n2[a] / length);
        }
    }
    f.un = f.nu[0] * f.du[0] + f.nu[1] * f.du[1] + f.nu[2] * f.du[2];
    for (int a = 0; a < 3; ++a) {
        f.ut[a] = f.du[a] - f.un * f.nu[a];
    }
    f.tangential = Sqrt(f.ut[0] * f.ut[0] + f.ut[1] * f.ut[1] + f.ut[2] * f.ut[2]);
}

// Each contact's stick band: the whole band dt x frictionFalloffVel, or, with the stage-start
// slip given, dt times the contact's slip speed across the friction normal at its stage-start
// position (at least the record's turn speed), within [stickFloor, the whole band]. A contact
// held still then holds within a sliver of the band instead of creeping at the share of
// frictionFalloffVel its load takes of the cone; one that was sliding keeps the band its speed
// gives.
TARVO_LANE_STEP void EvaluateStickBand(const ResponseSettings& s, const ContactInputLanes& in, FrictionLanes& f) {
    f.epsilon = Splat(s.epsilon);
    if (!s.narrowStick) {
        return;
    }
    const FloatLanes* x = in.ss;
    const float* a = s.slipLinear;
    const float* w = s.slipAngular;
    const FloatLanes v[3] = {a[0] + (w[1] * x[2] - w[2] * x[1]), a[1] + (w[2] * x[0] - w[0] * x[2]),
                             a[2] + (w[0] * x[1] - w[1] * x[0])};
    const FloatLanes along = f.nu[0] * v[0] + f.nu[1] * v[1] + f.nu[2] * v[2];
    FloatLanes across[3];
    for (int k = 0; k < 3; ++k) {
        across[k] = v[k] - along * f.nu[k];
    }
    const FloatLanes speed = Sqrt(across[0] * across[0] + across[1] * across[1] + across[2] * across[2]);
    const FloatLanes band = s.dt * Select(speed < Splat(s.turnSpeed), Splat(s.turnSpeed), speed);
    const FloatLanes whole = Splat(s.epsilon);
    // Written so that a speed that is not finite takes the floor.
    f.epsilon = Select(band >= Splat(s.stickFloor), Select(band <= whole, band, whole), Splat(s.stickFloor));
}

// Coulomb regularisation: F(s), F'(s)/s and F''(s); zero without Coulomb friction.
TARVO_LANE_STEP void EvaluateCoulombRegularisation(const ResponseSettings& s, FrictionLanes& f) {
    const FloatLanes zero = Splat(0.0f);
    f.coulombValue = zero;
    f.coulombSlope = zero;
    f.coulombCurvature = zero;
    if (!s.coulomb) {
        return;
    }
    const FloatLanes eps = f.epsilon;
    if (s.cinf) {
        const FloatLanes q2 = 0.25f * eps * eps + f.tangential * f.tangential;
        const FloatLanes root = Sqrt(q2);
        f.coulombValue = root - 0.5f * eps;
        f.coulombSlope = 1.0f / root;
        f.coulombCurvature = 0.25f * eps * eps / (q2 * root);
    } else {
        const FloatLanes t = f.tangential;
        const MaskLanes sliding = t >= eps;
        const FloatLanes rho = Select(sliding, zero, t / eps);
        const float third = 0.33333334f;
        f.coulombValue = Select(sliding, t - eps * third, t * rho * (1.0f - rho * third));
        const FloatLanes inverse = Select(t * t == zero, zero, 1.0f / t);
        f.coulombSlope = Select(sliding, inverse, (2.0f - rho) / eps);
        f.coulombCurvature = Select(sliding, zero, 2.0f * (1.0f - rho) / eps);
    }
}

// The dissipation potential's derivative in the stage displacement, filled as the response reads
// it: the current state's upper triangle, the previous state's whole.
template <GradTarget G>
TARVO_LANE_STEP void EvaluateDissipationHessian(const ResponseSettings& s, const ContactEvalConfig& config,
                                                const FrictionLanes& f, FloatLanes tangentialScale,
                                                FloatLanes (&hessian)[3][3]) {
    // The fitted derivative leaves the rank-one term out. Which slope along the slip it keeps:
    // - stage displacements given: the actual slope F''(s) inside the stick band, where the
    //   secant F'(s)/s is off by up to a factor of two and Newton on sticking samples of a
    //   resting soft body converges only linearly;
    // - a slip read from rounded positions: the secant inside the band, which a settling rigid
    //   pile needs to rest without sinking;
    // - a rigid body sliding on a static collider (exactSlidingFrictionSlope): the actual slope
    //   outside the band (zero along the slip), so a pushed cube converges in one or two
    //   iterations; between moving bodies the secant's stiffness along the slip holds back the
    //   slip reversals of impacts, so piles settle.
    const FloatLanes zero = Splat(0.0f);
    const MaskLanes inBand = f.tangential < f.epsilon;
    const MaskLanes none = MaskLanes{};
    const MaskLanes all = none - 1;
    const MaskLanes exactSlope = config.stageDisplacements != nullptr
                                     ? inBand
                                     : (config.exactSlidingFrictionSlope ? ~inBand : none);
    const MaskLanes rankOne = (s.coulomb ? all : none) & (f.tangential > 1e-11f) &
                              (!config.fittedFrictionHessian ? all : exactSlope);
    const FloatLanes inverseLength = 1.0f / (f.tangential + 1.17549435e-38f);
    const FloatLanes rankOneScale = Select(rankOne, s.mu * (f.coulombSlope - f.coulombCurvature), zero);
    for (int a = 0; a < 3; ++a) {
        for (int b = G == GradTarget::CurrentState ? a : 0; b < 3; ++b) {
            const float identity = a == b ? 1.0f : 0.0f;
            hessian[a][b] = tangentialScale * (identity - f.nu[a] * f.nu[b]) + s.damping * f.nu[a] * f.nu[b] -
                            rankOneScale * (f.ut[a] * inverseLength) * (f.ut[b] * inverseLength);
        }
    }
}

// Friction and damping added to the penalty's outputs: the current state's scaled by the normal
// force; the previous state's (where the penalty gives nothing) also through the normal force's
// dependence on the stage-start distance.
template <GradTarget G, bool WithDForce>
TARVO_LANE_STEP void AddDissipationResponse(const ResponseSettings& s, const ContactDetectionResult& q,
                                            const ContactEvalConfig& config, int first, int last, bool withEnergy,
                                            const ContactInputLanes& in, const FrictionLanes& f, ContactLanes& out) {
    // The dissipation potential: the energy's, and the stage-start force's.
    DoubleLanes dissipation = DoubleLanes{};
    if (withEnergy || G == GradTarget::PreviousState) {
        const DoubleLanes tangentialD = __builtin_convertvector(f.tangential, DoubleLanes);
        const DoubleLanes unD = __builtin_convertvector(f.un, DoubleLanes);
        dissipation = double(s.mu) * __builtin_convertvector(f.coulombValue, DoubleLanes) +
                      0.5 * double(s.viscous) * (tangentialD * tangentialD) + 0.5 * double(s.damping) * (unD * unD);
    }
    const FloatLanes tangentialScale = s.mu * f.coulombSlope + s.viscous;
    FloatLanes gradient[3];
    for (int a = 0; a < 3; ++a) {
        gradient[a] = tangentialScale * f.ut[a] + s.damping * f.un * f.nu[a];
    }
    FloatLanes hessian[3][3];
    if constexpr (WithDForce) {
        EvaluateDissipationHessian<G>(s, config, f, tangentialScale, hessian);
    }

    const FloatLanes normalForce = f.normalForce;
    if constexpr (G == GradTarget::CurrentState) {
        if (withEnergy) {
            out.energy += __builtin_convertvector(normalForce, DoubleLanes) * dissipation;
        }
        for (int a = 0; a < 3; ++a) {
            out.force[a] -= normalForce * gradient[a];
            if constexpr (WithDForce) {
                for (int b = a; b < 3; ++b) {
                    out.dforce[a][b] -= normalForce * hessian[a][b];
                }
            }
        }
    } else {
        FloatLanes laggedGradient[3];
        if (config.explicitNormals) {
            LoadVec3Lanes(q.stageStartSdfInfo.gradients.data(), first, last, laggedGradient);
        } else {
            for (int a = 0; a < 3; ++a) {
                laggedGradient[a] = in.n[a];
            }
        }
        out.energy = __builtin_convertvector(normalForce, DoubleLanes) * dissipation;
        const FloatLanes dissipationF = __builtin_convertvector(dissipation, FloatLanes);
        for (int a = 0; a < 3; ++a) {
            out.force[a] = normalForce * gradient[a] + f.normalSlope * dissipationF * laggedGradient[a];
            if constexpr (WithDForce) {
                for (int b = 0; b < 3; ++b) {
                    out.dforce[a][b] = normalForce * hessian[a][b] + f.normalSlope * gradient[a] * laggedGradient[b];
                }
            }
        }
    }
}

#undef TARVO_LANE_STEP

// Eight contacts from `first` on (lanes past `last` hold no contact: a caller keeps the lanes it
// needs), each lane computing exactly what a contact computed alone: the operations of
// every lane are those of the scalar formulas in the same order. Uniform settings branch outside the
// lane arithmetic; per-contact cases select.
struct ContactLaneBatch {
    const ResponseSettings& settings;
    const ContactDetectionResult& detection;
    const ContactEvalConfig& config;
    int first = 0;
    int last = 0;
    bool withEnergy = false;
};

template <GradTarget G, bool WithDForce>
void EvaluateContacts(const ContactLaneBatch& batch, ContactLanes& out) {
    const ResponseSettings& s = batch.settings;
    const ContactDetectionResult& q = batch.detection;
    const ContactEvalConfig& config = batch.config;
    const int first = batch.first;
    const int last = batch.last;
    const bool withEnergy = batch.withEnergy;
    ContactInputLanes in;
    LoadContactInputs(s, q, config, first, last, in);
    const RampLanes now = EvaluateRamp(s, in.d, in.active);
    SetPenaltyResponse<G, WithDForce>(s, now, in.n, withEnergy, out);
    if (!s.dissipation) {
        return;
    }
    FrictionLanes f;
    EvaluateFrictionNormalForce<G>(s, q, config, first, last, in, now, f);
    SplitStageDisplacement(s, q, in, f);
    EvaluateStickBand(s, in, f);
    EvaluateCoulombRegularisation(s, f);
    AddDissipationResponse<G, WithDForce>(s, q, config, first, last, withEnergy, in, f, out);
}

// The settings of one call for a pair's parameters and options at step size dt, the penalty
// coefficient times the detection's penalty scale.
inline ResponseSettings MakeResponseSettings(const ContactParams& params, const ContactEvalConfig& config, float dt,
                                             float penaltyScale) {
    ResponseSettings s;
    s.k = params.penaltyCoefficient * penaltyScale;
    s.h = params.penaltySmoothingHalfDistance;
    s.threshold = params.penaltyThresholdDefault + (config.usePaddedThreshold ? params.penaltyThresholdExtraPadding : 0.0f);
    s.maxAlignment = params.maxAlignmentNormals;
    const bool knownModel = config.frictionModel == int32_t(CoulombFrictionModel::C1Regularized) ||
                            config.frictionModel == int32_t(CoulombFrictionModel::CinfRegularized);
    // An infinite step (the inverse-kinematics solve) has no dissipation; dt <= 0 or NaN is
    // excluded by the stage.
    s.dissipation = (params.coulombFrictionCoefficient > 0.0f || params.viscousFrictionCoefficient > 0.0f ||
                     params.normalViscousDampingCoefficient > 0.0f) &&
                    std::isfinite(dt);
    s.coulomb = s.dissipation && params.coulombFrictionCoefficient > 0.0f && knownModel;
    s.mu = s.coulomb ? params.coulombFrictionCoefficient : 0.0f;
    s.viscous = s.dissipation && params.viscousFrictionCoefficient > 0.0f ? params.viscousFrictionCoefficient / dt : 0.0f;
    s.damping = s.dissipation && params.normalViscousDampingCoefficient > 0.0f
                    ? params.normalViscousDampingCoefficient / dt
                    : 0.0f;
    s.cinf = config.frictionModel == int32_t(CoulombFrictionModel::CinfRegularized);
    s.epsilon = dt * params.frictionFalloffVel;
    if (s.cinf) {
        s.epsilon = std::max(s.epsilon, 1.1920929e-7f);
    }
    const StageStartSlip* slip = config.stageStartSlip;
    if (slip != nullptr && s.coulomb && !config.explicitNormals && config.stageDisplacements == nullptr &&
        std::isfinite(dt) && dt > 0.0f) {
        s.narrowStick = true;
        s.dt = dt;
        const float roundings = kStickBandRoundings * 1.1920929e-7f * slip->positionScale;
        const float cinfFloor = s.cinf ? 1.1920929e-7f : 0.0f;
        s.stickFloor = std::min(s.epsilon, std::max({slip->stillShare * s.epsilon, roundings, cinfFloor}));
        for (int a = 0; a < 3; ++a) {
            s.slipLinear[a] = slip->linear[a];
            s.slipAngular[a] = slip->angular[a];
        }
        s.turnSpeed = slip->turnSpeed;
    }
    s.fade = config.fadeFriction && config.checkNormalAlignment && s.maxAlignment > -1.0f;
    s.frictionAlongSampleNormal = !params.frictionWithColliderNormal && config.checkNormalAlignment;
    return s;
}

} // namespace tarvo
