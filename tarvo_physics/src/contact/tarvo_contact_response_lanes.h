#pragma once

// The penalty and friction response of contacts evaluated eight (or fewer) at a time, lane by lane
// over structure-of-arrays buffers. Shared by the per-contact response and the rigid pair's pass, so
// both compute every contact with the same operations in the same order. Files that include this
// are compiled with -fno-math-errno and -fno-trapping-math, so that the lane loops vectorise.

#include <algorithm>
#include <cmath>
#include <cstddef>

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
    bool dissipation = false;
    bool coulomb = false;
    bool cinf = false;
    bool fade = false;
    bool frictionAlongSampleNormal = false;
};

// The smoothed penetration at distance delta, lane by lane: r, r' and r'' of the ramp that switches
// the contact on over [threshold - 2h, threshold]; zero in the lanes whose contact is off.
template <int N> struct RampLanes {
    float r[N];
    float dr[N];
    float ddr[N];
};

template <int N>
void EvaluateRamp(const ResponseSettings& s, const float (&delta)[N], const bool (&active)[N], RampLanes<N>& out) {
    const float h = s.h;
    for (int l = 0; l < N; ++l) {
        const float x = s.threshold - h - delta[l];
        const bool inBand = h > 0.0f && std::fabs(x) <= h;
        const float t = h > 0.0f ? x / h : 0.0f;
        const float t3 = t * t * t;
        float r = inBand ? 0.1875f * h + x * (0.5f + 0.375f * t - 0.0625f * t3) : x;
        float dr = inBand ? 0.5f + 0.75f * t - 0.25f * t3 : (x >= 0.0f ? 1.0f : 0.0f);
        float ddr = inBand ? 0.75f * (1.0f - t * t) / h : 0.0f;
        r = std::max(r, 0.0f);
        dr = std::min(std::max(dr, 0.0f), 1.0f);
        ddr = std::max(ddr, 0.0f);
        out.r[l] = active[l] ? r : 0.0f;
        out.dr[l] = active[l] ? dr : 0.0f;
        out.ddr[l] = active[l] ? ddr : 0.0f;
    }
}

// The outputs of N contacts before weighting, lane by lane. Without WithDForce the derivative is
// not computed: a residual-only pass does not pay for it.
template <int N> struct ContactLanes {
    double energy[N];
    float force[3][N];
    float dforce[3][3][N];
};

// N contacts from `first` on (lanes past `last` repeat contact `last`, for a caller that fills a
// whole batch and keeps the lanes it needs), each lane computing exactly what a contact computed alone: the
// operations of every lane are those of the scalar formulas in the same order (nothing contracted
// into fused multiply-adds), written as loops over the lanes that the compiler turns into vector
// operations. Uniform settings branch outside the lane loops; per-contact cases select.
template <GradTarget G, bool WithDForce, int N>
void EvaluateContacts(const ResponseSettings& s, const ContactDetectionResult& q, const ContactEvalConfig& config,
                      int first, int last, ContactLanes<N>& out) {
    float p[3][N];
    float n[3][N];
    float d[N];
    float n2[3][N];
    float c[3][N];
    float alignment[N];
    bool active[N];
    for (int l = 0; l < N; ++l) {
        const size_t k = static_cast<size_t>(std::min(first + l, last));
        d[l] = q.sdfInfo.distances[k];
        for (size_t a = 0; a < 3; ++a) {
            p[a][l] = q.colliderPositions[k][a];
            n[a][l] = q.sdfInfo.gradients[k][a];
            n2[a][l] = config.explicitNormals ? q.stageStartSdfInfo.gradients[k][a] : n[a][l];
            c[a][l] = config.checkNormalAlignment ? q.sampleNormals[k][a] : 0.0f;
        }
    }
    for (int l = 0; l < N; ++l) {
        alignment[l] =
            config.checkNormalAlignment ? c[0][l] * n2[0][l] + c[1][l] * n2[1][l] + c[2][l] * n2[2][l] : -1.0f;
        active[l] = s.maxAlignment >= alignment[l];
    }
    // With the stage displacements given, the distance is taken at the stage-start position moved
    // by them, to first order from the measured one: the measured distance keeps the rounding of
    // the current position, a step of the position's spacing that a Newton step below it does not
    // move, where the stage-start rounding stays the same through the stage.
    if (config.stageDisplacements != nullptr) {
        for (int l = 0; l < N; ++l) {
            const size_t k = static_cast<size_t>(std::min(first + l, last));
            float error = 0.0f;
            for (size_t a = 0; a < 3; ++a) {
                const float measured = p[a][l] - q.stageStartPositions[k][a];
                error += n[a][l] * (config.stageDisplacements[k][a] - measured);
            }
            d[l] += error;
        }
    }

    RampLanes<N> now;
    EvaluateRamp(s, d, active, now);
    if constexpr (G == GradTarget::CurrentState) {
        for (int l = 0; l < N; ++l) {
            const float lambda = s.k * now.r[l] * now.dr[l];
            out.energy[l] = 0.5 * double(s.k) * (double(now.r[l]) * double(now.r[l]));
            for (int a = 0; a < 3; ++a) {
                out.force[a][l] = lambda * n[a][l];
            }
            if constexpr (WithDForce) {
                const float slope = s.k * (now.dr[l] * now.dr[l] + now.r[l] * now.ddr[l]);
                for (int a = 0; a < 3; ++a) {
                    for (int b = 0; b < 3; ++b) {
                        out.dforce[a][b][l] = -slope * n[a][l] * n[b][l];
                    }
                }
            }
        }
    } else {
        for (int l = 0; l < N; ++l) {
            out.energy[l] = 0.0;
            for (int a = 0; a < 3; ++a) {
                out.force[a][l] = 0.0f;
                if constexpr (WithDForce) {
                    for (int b = 0; b < 3; ++b) {
                        out.dforce[a][b][l] = 0.0f;
                    }
                }
            }
        }
    }
    if (!s.dissipation) {
        return;
    }

    // The stage displacement of each contact, and the normal force that scales friction and
    // damping, lagged by default.
    float du[3][N];
    float laggedDistance[N];
    for (int l = 0; l < N; ++l) {
        const size_t k = static_cast<size_t>(std::min(first + l, last));
        for (size_t a = 0; a < 3; ++a) {
            du[a][l] = config.stageDisplacements != nullptr ? config.stageDisplacements[k][a]
                                                            : p[a][l] - q.stageStartPositions[k][a];
        }
        laggedDistance[l] = config.explicitNormals
                                ? q.stageStartSdfInfo.distances[k]
                                : d[l] - (n[0][l] * du[0][l] + n[1][l] * du[1][l] + n[2][l] * du[2][l]);
    }
    RampLanes<N> lagged;
    EvaluateRamp(s, laggedDistance, active, lagged);
    float normalForce[N];
    float normalSlope[N];
    for (int l = 0; l < N; ++l) {
        normalForce[l] = s.k * lagged.r[l] * lagged.dr[l];
        normalSlope[l] = s.k * (lagged.dr[l] * lagged.dr[l] + lagged.r[l] * lagged.ddr[l]);
        if (G == GradTarget::CurrentState && config.implicitNormalForceForDissipation) {
            normalForce[l] = s.k * now.r[l] * now.dr[l];
        }
        if (s.fade) {
            const float fade = (s.maxAlignment - alignment[l]) / (s.maxAlignment + 1.0f);
            normalForce[l] *= fade;
            normalSlope[l] *= fade;
        }
    }

    // The friction normal and the split of the stage displacement.
    float nu[3][N];
    float ut[3][N];
    float un[N];
    float tangential[N];
    for (int l = 0; l < N; ++l) {
        for (int a = 0; a < 3; ++a) {
            nu[a][l] = s.frictionAlongSampleNormal ? -c[a][l] : n2[a][l];
        }
    }
    if (!s.frictionAlongSampleNormal && !q.unitGradients) {
        for (int l = 0; l < N; ++l) {
            const float length = std::sqrt(n2[0][l] * n2[0][l] + n2[1][l] * n2[1][l] + n2[2][l] * n2[2][l]);
            const bool degenerate = length < 1e-4f;
            for (int a = 0; a < 3; ++a) {
                nu[a][l] = degenerate ? 0.0f : n2[a][l] / length;
            }
        }
    }
    for (int l = 0; l < N; ++l) {
        const float u[3] = {du[0][l], du[1][l], du[2][l]};
        un[l] = nu[0][l] * u[0] + nu[1][l] * u[1] + nu[2][l] * u[2];
        for (int a = 0; a < 3; ++a) {
            ut[a][l] = u[a] - un[l] * nu[a][l];
        }
        tangential[l] = std::sqrt(ut[0][l] * ut[0][l] + ut[1][l] * ut[1][l] + ut[2][l] * ut[2][l]);
    }

    // Coulomb regularisation: F(s), F'(s)/s and F''(s).
    float coulombValue[N] = {};
    float coulombSlope[N] = {};
    float coulombCurvature[N] = {};
    if (s.coulomb) {
        const float eps = s.epsilon;
        if (s.cinf) {
            for (int l = 0; l < N; ++l) {
                const float q2 = 0.25f * eps * eps + tangential[l] * tangential[l];
                const float root = std::sqrt(q2);
                coulombValue[l] = root - 0.5f * eps;
                coulombSlope[l] = 1.0f / root;
                coulombCurvature[l] = 0.25f * eps * eps / (q2 * root);
            }
        } else {
            for (int l = 0; l < N; ++l) {
                const float t = tangential[l];
                const bool sliding = t >= eps;
                const float rho = sliding ? 0.0f : t / eps;
                const float third = 0.33333334f;
                coulombValue[l] = sliding ? t - eps * third : t * rho * (1.0f - rho * third);
                const float inverse = t * t == 0.0f ? 0.0f : 1.0f / t;
                coulombSlope[l] = sliding ? inverse : (2.0f - rho) / eps;
                coulombCurvature[l] = sliding ? 0.0f : 2.0f * (1.0f - rho) / eps;
            }
        }
    }

    double dissipation[N];
    float gradient[3][N];
    float tangentialScale[N];
    for (int l = 0; l < N; ++l) {
        dissipation[l] = double(s.mu) * double(coulombValue[l]) +
                         0.5 * double(s.viscous) * (double(tangential[l]) * double(tangential[l])) +
                         0.5 * double(s.damping) * (double(un[l]) * double(un[l]));
        tangentialScale[l] = s.mu * coulombSlope[l] + s.viscous;
        for (int a = 0; a < 3; ++a) {
            gradient[a][l] = tangentialScale[l] * ut[a][l] + s.damping * un[l] * nu[a][l];
        }
    }
    float hessian[3][3][N];
    if constexpr (WithDForce) {
        for (int l = 0; l < N; ++l) {
            // The fitted derivative leaves the rank-one term out. With the stage displacements
            // given it keeps it inside the stick band: there the secant slope F'(s)/s differs
            // from the actual one F''(s) by up to a factor of two, and Newton on a resting soft
            // body's sticking samples converged only at a linear rate (2.64 Newton iterations a
            // stage, 2.16 with it). A slip read from rounded positions keeps the secant slope in
            // the band: the settling rigid pile took more iterations with the actual one and
            // sank deeper. Outside the band a rigid body's sliding contact with a static
            // collider keeps the actual slope (zero along the slip): with the secant's a cube
            // pushed along the ground ran into the iteration cap, with it it takes 1 or 2.
            // Between moving bodies the piles did not settle with it (impacts reverse slips,
            // which the secant's stiffness along the slip holds back).
            const bool inBand = tangential[l] < s.epsilon;
            const bool exactSlope = config.stageDisplacements != nullptr ? inBand
                                                                         : config.exactSlidingFrictionSlope && !inBand;
            const bool rankOne =
                s.coulomb && tangential[l] > 1e-11f && (!config.fittedFrictionHessian || exactSlope);
            const float inverseLength = 1.0f / (tangential[l] + 1.17549435e-38f);
            const float rankOneScale = rankOne ? s.mu * (coulombSlope[l] - coulombCurvature[l]) : 0.0f;
            for (int a = 0; a < 3; ++a) {
                for (int b = 0; b < 3; ++b) {
                    const float identity = a == b ? 1.0f : 0.0f;
                    hessian[a][b][l] = tangentialScale[l] * (identity - nu[a][l] * nu[b][l]) +
                                       s.damping * nu[a][l] * nu[b][l] -
                                       rankOneScale * (ut[a][l] * inverseLength) * (ut[b][l] * inverseLength);
                }
            }
        }
    }

    if constexpr (G == GradTarget::CurrentState) {
        for (int l = 0; l < N; ++l) {
            out.energy[l] += double(normalForce[l]) * dissipation[l];
            for (int a = 0; a < 3; ++a) {
                out.force[a][l] -= normalForce[l] * gradient[a][l];
                if constexpr (WithDForce) {
                    for (int b = 0; b < 3; ++b) {
                        out.dforce[a][b][l] -= normalForce[l] * hessian[a][b][l];
                    }
                }
            }
        }
    } else {
        float laggedGradient[3][N];
        for (int l = 0; l < N; ++l) {
            const size_t k = static_cast<size_t>(std::min(first + l, last));
            for (size_t a = 0; a < 3; ++a) {
                laggedGradient[a][l] = config.explicitNormals ? q.stageStartSdfInfo.gradients[k][a] : n[a][l];
            }
        }
        for (int l = 0; l < N; ++l) {
            out.energy[l] = double(normalForce[l]) * dissipation[l];
            for (int a = 0; a < 3; ++a) {
                out.force[a][l] =
                    normalForce[l] * gradient[a][l] + normalSlope[l] * float(dissipation[l]) * laggedGradient[a][l];
                if constexpr (WithDForce) {
                    for (int b = 0; b < 3; ++b) {
                        out.dforce[a][b][l] =
                            normalForce[l] * hessian[a][b][l] + normalSlope[l] * gradient[a][l] * laggedGradient[b][l];
                    }
                }
            }
        }
    }
}

// The settings of one call for a pair's parameters and options at step size dt.
ResponseSettings MakeResponseSettings(const ContactParams& params, const ContactEvalConfig& config, float dt);

} // namespace tarvo
