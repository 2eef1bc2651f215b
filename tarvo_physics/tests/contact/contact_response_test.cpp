// The penalty contact response with friction, checked against its formulas and by finite
// differences, and the contact parameters of a pair of actors.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "utils/log_capture.h"

#include "contact/tarvo_contact_response.h"

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;

struct Contact {
    Vec3 p{0.0f, 0.0f, 0.0f};
    Vec3 p0{0.0f, 0.0f, 0.0f};
    float d = 0.0f;
    Vec3 n{0.0f, 0.0f, 1.0f};
    Vec3 sampleNormal{0.0f, 0.0f, -1.0f};
};

ContactDetectionResult Record(const std::vector<Contact>& contacts, bool unitGradients = true) {
    ContactDetectionResult r;
    r.unitGradients = unitGradients;
    for (size_t i = 0; i < contacts.size(); ++i) {
        const Contact& c = contacts[i];
        r.sampleIndices.push_back(int(i));
        r.colliderPositions.push_back(c.p);
        r.stageStartPositions.push_back(c.p0);
        r.sdfInfo.distances.push_back(c.d);
        r.sdfInfo.gradients.push_back(c.n);
        r.stageStartSdfInfo.distances.push_back(c.d);
        r.stageStartSdfInfo.gradients.push_back(c.n);
        r.sampleNormals.push_back(c.sampleNormal);
    }
    return r;
}

ContactParams Params(float k, float h, float mu) {
    ContactParams p;
    p.penaltyCoefficient = k;
    p.penaltySmoothingHalfDistance = h;
    p.penaltyThresholdDefault = 0.001f;
    p.coulombFrictionCoefficient = mu;
    p.frictionFalloffVel = 0.1f;
    return p;
}

template <GradTarget G>
CollisionResponseResult Evaluate(const ContactDetectionResult& r, const ContactParams& params,
                                 const ContactEvalConfig& config, float dt) {
    CollisionResponseResult out;
    const int n = int(r.sampleIndices.size());
    out.Resize(n, true, true, true);
    ComputeCollisionResponseRange<G>(Interval<int>{0, n}, r, params, config, dt, true, true, true, out);
    return out;
}

float Entry(const CollisionResponseResult& r, size_t i, size_t a, size_t b) {
    return r.dforce[i][a][b];
}

// ---- the penalty ramp, both members

TEST(CollisionResponse, PenaltyRampFollowsItsFormulasAndTheStageStartMemberHasNone) {
    const float k = 1e4f;
    const float h = 0.004f;
    const float tau = 0.001f;
    struct Row {
        const char* name;
        float d;
        float r;
        float dr;
        float ddr;
    };
    const Row rows[] = {
        {"middle of the band", tau - h, 3.0f * h / 16.0f, 0.5f, 0.75f / h},
        {"deep", tau - 3.0f * h, 2.0f * h, 1.0f, 0.0f},
        {"above the threshold", tau + 0.001f, 0.0f, 0.0f, 0.0f},
        {"band's upper end", tau, 0.0f, 0.0f, 0.0f},
    };
    const ContactParams params = Params(k, h, 0.0f);
    const ContactEvalConfig config{};
    for (const Row& row : rows) {
        Contact c;
        c.d = row.d;
        const ContactDetectionResult record = Record({c});
        const CollisionResponseResult now = Evaluate<GradTarget::CurrentState>(record, params, config, 0.01f);
        const CollisionResponseResult start = Evaluate<GradTarget::PreviousState>(record, params, config, 0.01f);
        EXPECT_NEAR(now.energy[0], 0.5 * k * row.r * row.r, 1e-6 + 1e-5 * now.energy[0]) << row.name;
        EXPECT_NEAR(now.force[0][2], k * row.r * row.dr, 1e-3f) << row.name;
        EXPECT_NEAR(Entry(now, 0, 2, 2), -k * (row.dr * row.dr + row.r * row.ddr), 1e-2f) << row.name;
        EXPECT_EQ(now.force[0][0], 0.0f);
        EXPECT_EQ(now.dforce[0][0][3], 0.0f);
        // Without friction or damping the stage-start member yields zeros.
        EXPECT_EQ(start.energy[0], 0.0) << row.name;
        EXPECT_EQ(start.force[0][2], 0.0f) << row.name;
        EXPECT_EQ(Entry(start, 0, 2, 2), 0.0f) << row.name;
    }
}

// ---- friction

struct FrictionCase {
    const char* name;
    int32_t model;
    float falloff;
    // F'(s) at s = 5e-4 with dt = 0.01.
    float slope;
};

TEST(CollisionResponse, CoulombFrictionFollowsTheRegularisationOfItsModel) {
    const float k = 1e4f;
    const float h = 0.004f;
    const float mu = 0.5f;
    const float s = 5e-4f;
    const FrictionCase cases[] = {
        // epsilon = dt v_f = 1e-3: rho = 0.5, F' = rho (2 - rho) = 0.75.
        {"C1", 0, 0.1f, 0.75f},
        // epsilon = 0: plain Coulomb.
        {"C1 without falloff", 0, 0.0f, 1.0f},
        {"Cinf", 1, 0.1f, s / std::sqrt(0.25f * 1e-6f + s * s)},
        // epsilon = max(0, 2^-23).
        {"Cinf without falloff", 1, 0.0f, s / std::sqrt(0.25f * 1.1920929e-7f * 1.1920929e-7f + s * s)},
        {"unknown model", 7, 0.1f, 0.0f},
    };
    for (const FrictionCase& fc : cases) {
        ContactParams params = Params(k, h, mu);
        params.frictionFalloffVel = fc.falloff;
        ContactEvalConfig config{};
        config.frictionModel = fc.model;
        Contact c;
        c.d = 0.001f - 3.0f * h; // deep: N = k 2h
        c.p = {s, 0.0f, 0.0f};
        const CollisionResponseResult out = Evaluate<GradTarget::CurrentState>(Record({c}), params, config, 0.01f);
        const float normal = k * 2.0f * h;
        EXPECT_NEAR(out.force[0][0], -normal * mu * fc.slope, 1e-3f * normal) << fc.name;
        EXPECT_NEAR(out.force[0][2], normal, 1e-3f) << fc.name;
    }
}

// A sticking contact half a metre from the origin: the difference of its two positions, and the
// distance measured at the current one, are off by the positions' rounding; the stage
// displacement the caller gives is not. Given, the response is that of the same contact at the
// origin, where the difference is exact; in both members.
TEST(CollisionResponse, GivenStageDisplacementsReplaceTheDifferenceOfThePositions) {
    const ContactParams params = Params(1e4f, 0.004f, 0.5f);
    const Vec3 slip{3.3e-6f, -1.7e-6f, 2.1e-7f};
    const Vec3 far{0.43f, -0.31f, 0.27f};
    Contact atOrigin;
    atOrigin.d = -0.002f;
    atOrigin.p = slip;
    Contact away = atOrigin;
    away.p0 = far;
    away.p = {far[0] + slip[0], far[1] + slip[1], far[2] + slip[2]};
    // Measured where the rounded position lies.
    away.d = atOrigin.d + ((away.p[2] - away.p0[2]) - slip[2]);
    ASSERT_NE(away.p[0] - away.p0[0], slip[0]) << "the fixture's positions must round the slip";
    ASSERT_NE(away.d, atOrigin.d) << "the fixture's distance must round";
    const ContactDetectionResult exact = Record({atOrigin});
    const ContactDetectionResult rounded = Record({away});
    ContactEvalConfig plain{};
    plain.frictionModel = 0;
    ContactEvalConfig given = plain;
    given.stageDisplacements = &slip;
    for (const bool current : {true, false}) {
        SCOPED_TRACE(current ? "current state" : "stage start");
        const auto evaluate = [&](const ContactDetectionResult& r, const ContactEvalConfig& config) {
            return current ? Evaluate<GradTarget::CurrentState>(r, params, config, 0.01f)
                           : Evaluate<GradTarget::PreviousState>(r, params, config, 0.01f);
        };
        const CollisionResponseResult want = evaluate(exact, plain);
        const CollisionResponseResult got = evaluate(rounded, given);
        const CollisionResponseResult fromPositions = evaluate(rounded, plain);
        EXPECT_NEAR(got.energy[0], want.energy[0], 1e-6 * std::fabs(want.energy[0]));
        for (size_t a = 0; a < 3; ++a) {
            const float scale = std::fabs(want.force[0][2]);
            EXPECT_NEAR(got.force[0][a], want.force[0][a], 1e-6f * scale) << a;
            for (size_t b = 0; b < 3; ++b) {
                EXPECT_NEAR(Entry(got, 0, a, b), Entry(want, 0, a, b), 1e-6f * std::fabs(Entry(want, 0, 0, 0)))
                    << a << b;
            }
        }
        EXPECT_GT(std::fabs(fromPositions.force[0][0] - want.force[0][0]), 1e-4f * std::fabs(want.force[0][0]));
    }
}

// The fitted friction derivative takes the secant slope F'(s)/s along the slip; with the stage
// displacements given, a slip inside the stick band gets the actual slope of its force (half the
// secant's at half the band); with the sliding slope asked for, a slip past the band gets its
// actual slope, zero, and one inside keeps the secant. Differences of the force check the actual
// slopes.
TEST(CollisionResponse, TheFittedDerivativeTakesTheActualSlopeWhereItIsAskedFor) {
    const float k = 1e4f;
    const float h = 0.004f;
    const float mu = 0.5f;
    const ContactParams params = Params(k, h, mu);
    const float dt = 0.01f;
    const float eps = dt * params.frictionFalloffVel;
    const float normal = k * 2.0f * h;
    struct Row {
        const char* name;
        bool given;
        bool sliding;
        float slip;
        float slope; // d force_x / d slip_x over normal mu
        bool actual;
    };
    const Row rows[] = {
        {"in the band, slip from the positions: secant", false, false, 0.5f * eps, (2.0f - 0.5f) / eps, false},
        {"in the band, slip given: actual", true, false, 0.5f * eps, 2.0f * (1.0f - 0.5f) / eps, true},
        {"sliding: secant", false, false, 2.0f * eps, 1.0f / (2.0f * eps), false},
        {"sliding, its slope asked for: actual", false, true, 2.0f * eps, 0.0f, true},
        {"in the band, the sliding slope asked for: secant", false, true, 0.5f * eps, (2.0f - 0.5f) / eps, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto forceAt = [&](float x, float* derivative) {
            Contact c;
            c.d = 0.001f - 3.0f * h; // deep: N = k 2h
            c.p = {x, 0.0f, 0.0f};
            const Vec3 u = c.p;
            ContactEvalConfig config{};
            config.frictionModel = 0;
            config.fittedFrictionHessian = true;
            config.exactSlidingFrictionSlope = row.sliding;
            config.stageDisplacements = row.given ? &u : nullptr;
            const CollisionResponseResult out = Evaluate<GradTarget::CurrentState>(Record({c}), params, config, dt);
            if (derivative != nullptr) {
                *derivative = Entry(out, 0, 0, 0);
            }
            return out.force[0][0];
        };
        const float scale = normal * mu / eps;
        float derivative = 0.0f;
        forceAt(row.slip, &derivative);
        EXPECT_NEAR(derivative, -normal * mu * row.slope, 1e-3f * scale);
        if (row.actual) {
            const float step = 1e-2f * eps;
            const float difference =
                (forceAt(row.slip + step, nullptr) - forceAt(row.slip - step, nullptr)) / (2.0f * step);
            EXPECT_NEAR(derivative, difference, 1e-2f * scale);
        }
    }
}

TEST(CollisionResponse, AShortFrictionNormalMakesTheWholeDisplacementTangential) {
    ContactParams params = Params(1e4f, 0.004f, 0.0f);
    params.viscousFrictionCoefficient = 0.2f;
    Contact c;
    c.d = 0.001f - 0.012f;
    c.n = {0.0f, 0.0f, 5e-5f};
    c.p = {1e-4f, 0.0f, 2e-4f};
    const ContactDetectionResult record = Record({c}, false);
    const ContactEvalConfig config{};
    const CollisionResponseResult viscous = Evaluate<GradTarget::CurrentState>(record, params, config, 0.01f);
    params.normalViscousDampingCoefficient = 3.0f;
    const CollisionResponseResult damped = Evaluate<GradTarget::CurrentState>(record, params, config, 0.01f);
    // nu = 0: no normal damping at all, and the normal displacement is resisted by viscous friction.
    for (size_t a = 0; a < 3; ++a) {
        EXPECT_EQ(viscous.force[0][a], damped.force[0][a]);
    }
    // The lagged distance is d - n.(p - p0) with n as stored; N = k r r' there.
    const float lagged = c.d - 5e-5f * 2e-4f;
    const float normal = 1e4f * (0.001f - 0.004f - lagged);
    const float penalty = 1e4f * (0.001f - 0.004f - c.d) * 5e-5f;
    EXPECT_NEAR(viscous.force[0][2], penalty - normal * (0.2f / 0.01f) * 2e-4f, 1e-3f);
    EXPECT_NEAR(viscous.force[0][0], -normal * (0.2f / 0.01f) * 1e-4f, 1e-3f);
}

// ---- both members together

ContactParams FullParams() {
    ContactParams params = Params(2e4f, 0.004f, 0.6f);
    params.viscousFrictionCoefficient = 0.05f;
    params.normalViscousDampingCoefficient = 0.02f;
    params.frictionFalloffVel = 0.1f;
    return params;
}

// In the band by default, so that the ramp's curvature takes part.
Contact Sliding(float d = -0.004f) {
    Contact c;
    c.p = {3e-4f, -2e-4f, 1e-4f};
    c.p0 = {-1e-4f, 1e-4f, -1e-4f};
    c.d = d;
    c.n = {0.1f, 0.0f, 0.99498744f};
    return c;
}

TEST(CollisionResponse, TheMembersDifferByThePenaltyEnergy) {
    const ContactParams params = FullParams();
    for (int32_t model : {0, 1}) {
        ContactEvalConfig config{};
        config.frictionModel = model;
        const Contact c = Sliding(-0.012f);
        const ContactDetectionResult record = Record({c});
        const CollisionResponseResult now = Evaluate<GradTarget::CurrentState>(record, params, config, 0.01f);
        const CollisionResponseResult start = Evaluate<GradTarget::PreviousState>(record, params, config, 0.01f);
        const double x = double(0.001f - 0.004f - c.d);
        EXPECT_GT(start.energy[0], 0.0);
        EXPECT_NEAR(now.energy[0] - start.energy[0], 0.5 * 2e4 * x * x, 1e-5 * now.energy[0]) << model;
    }
}

struct DerivativeCase {
    const char* name;
    float coulomb;
    float viscous;
    float damping;
};

// Energy, force and force derivative of both members against central differences, for each
// dissipative term alone and all together: the current member moves p (d follows along n), the
// stage-start member moves p0. Each derivative entry is held to its own size, so that a term far
// smaller than the penalty's (the viscous friction's, here) is checked too.
TEST(CollisionResponse, FiniteDifferencesConfirmForceAndDerivative) {
    const DerivativeCase cases[] = {
        {"penalty only", 0.0f, 0.0f, 0.0f},     {"viscous friction", 0.0f, 0.05f, 0.0f},
        {"Coulomb friction", 0.6f, 0.0f, 0.0f}, {"normal damping", 0.0f, 0.0f, 0.02f},
        {"all together", 0.6f, 0.05f, 0.02f},
    };
    // Float forces rounded to a few ulps stay under the absolute floor below with this step, and
    // the moves stay inside the Coulomb regularisation (tangential 5.4e-4 against epsilon 1e-3).
    const float step = 1e-5f;
    for (const DerivativeCase& dc : cases) {
        ContactParams params = Params(2e4f, 0.004f, dc.coulomb);
        params.viscousFrictionCoefficient = dc.viscous;
        params.normalViscousDampingCoefficient = dc.damping;
        for (int32_t model : {0, 1}) {
            ContactEvalConfig config{};
            config.frictionModel = model;
            const Contact base = Sliding();
            const auto at = [&](int member, size_t axis, float delta) {
                Contact c = base;
                if (member == 0) {
                    c.p[axis] += delta;
                    c.d += base.n[axis] * delta;
                } else {
                    c.p0[axis] += delta;
                }
                const ContactDetectionResult record = Record({c});
                return std::make_pair(Evaluate<GradTarget::CurrentState>(record, params, config, 0.01f),
                                      Evaluate<GradTarget::PreviousState>(record, params, config, 0.01f));
            };
            const auto centre = at(0, 0, 0.0f);
            for (int member : {0, 1}) {
                const CollisionResponseResult& own = member == 0 ? centre.first : centre.second;
                for (size_t j = 0; j < 3; ++j) {
                    const auto plus = at(member, j, step);
                    const auto minus = at(member, j, -step);
                    const CollisionResponseResult& ownPlus = member == 0 ? plus.first : plus.second;
                    const CollisionResponseResult& ownMinus = member == 0 ? minus.first : minus.second;
                    const double dEnergy = (ownPlus.energy[0] - ownMinus.energy[0]) / (2.0 * step);
                    EXPECT_NEAR(own.force[0][j], -dEnergy, 2e-3 * std::fabs(dEnergy) + 0.05)
                        << dc.name << ", model " << model << " member " << member << " axis " << j;
                    // dforce column j: the current member's force moved by p_j or p0_j.
                    for (size_t i = 0; i < 3; ++i) {
                        const double dForce = (double(plus.first.force[0][i]) - minus.first.force[0][i]) / (2.0 * step);
                        EXPECT_NEAR(own.dforce[0][i][j], dForce, 1e-3 * std::fabs(dForce) + 1.0)
                            << dc.name << ", model " << model << " member " << member << " row " << i << " column "
                            << j;
                    }
                }
            }
            // The current member's block is symmetric.
            for (size_t i = 0; i < 3; ++i) {
                for (size_t j = 0; j < 3; ++j) {
                    EXPECT_EQ(centre.first.dforce[0][i][j], centre.first.dforce[0][j][i]);
                }
            }
        }
    }
}

// ---- batches, ranges and weights

TEST(CollisionResponse, RangesAreBatchedWithoutChangingAnyContactAndWeightsScaleThem) {
    const ContactParams params = FullParams();
    const ContactEvalConfig config{};
    std::vector<Contact> contacts;
    for (int i = 0; i < 17; ++i) {
        Contact c = Sliding();
        c.p[0] += 1e-5f * float(i);
        c.d -= 1e-4f * float(i);
        contacts.push_back(c);
    }
    ContactDetectionResult record = Record(contacts);
    CollisionResponseResult out;
    out.Resize(17, true, true, true);
    for (size_t i = 0; i < 17; ++i) {
        out.energy[i] = -1.0;
        out.force[i] = {-1.0f, -1.0f, -1.0f};
    }
    ComputeCollisionResponseRange<GradTarget::CurrentState>(Interval<int>{2, 15}, record, params, config, 0.01f, true,
                                                            true, true, out);
    for (size_t i = 0; i < 17; ++i) {
        if (i < 2 || i >= 15) {
            EXPECT_EQ(out.energy[i], -1.0) << i;
            continue;
        }
        const CollisionResponseResult single =
            Evaluate<GradTarget::CurrentState>(Record({contacts[i]}), params, config, 0.01f);
        EXPECT_EQ(out.energy[i], single.energy[0]) << i;
        EXPECT_EQ(out.force[i][0], single.force[0][0]) << i;
        EXPECT_EQ(out.dforce[i][1][2], single.dforce[0][1][2]) << i;
    }

    // Weights scale every written output; only the requested arrays are written.
    for (int i = 0; i < 17; ++i) {
        record.weights.push_back(0.5f * float(i));
    }
    CollisionResponseResult weighted;
    weighted.Resize(17, false, true, false);
    ComputeCollisionResponseRange<GradTarget::CurrentState>(Interval<int>{0, 17}, record, params, config, 0.01f, false,
                                                            true, false, weighted);
    EXPECT_TRUE(weighted.energy.empty());
    EXPECT_TRUE(weighted.dforce.empty());
    for (size_t i = 2; i < 15; ++i) {
        EXPECT_FLOAT_EQ(weighted.force[i][2], out.force[i][2] * 0.5f * float(i)) << i;
    }
}

TEST(CollisionResponse, AnInfiniteStepLeavesOnlyThePenalty) {
    const ContactParams params = FullParams();
    for (int32_t model : {0, 1}) {
        ContactEvalConfig config{};
        config.frictionModel = model;
        const Contact c = Sliding(-0.012f);
        const CollisionResponseResult out =
            Evaluate<GradTarget::CurrentState>(Record({c}), params, config, std::numeric_limits<float>::infinity());
        const float x = 0.001f - 0.004f - c.d;
        EXPECT_NEAR(out.force[0][2], 2e4f * x * c.n[2], 1e-3f) << model;
        EXPECT_NEAR(out.force[0][0], 2e4f * x * c.n[0], 1e-3f) << model;
        EXPECT_TRUE(std::isfinite(out.energy[0]));
    }
}

// ---- pair parameters

class ContactPairParams : public testing::LogCaptureTest {};

TEST_F(ContactPairParams, PenaltyFrictionAndDampingCombineAsSpecifiedPerSide) {
    ContactParams a;
    a.penaltyCoefficient = 100.0f;
    a.coulombFrictionCoefficient = 0.25f;
    a.viscousFrictionCoefficient = 0.5f;
    a.normalViscousDampingCoefficient = 4.0f;
    a.frictionFalloffVel = 0.04f;
    a.collidingPenaltyLengthScale = 0.5f;
    ContactParams b;
    b.penaltyCoefficient = 400.0f;
    b.coulombFrictionCoefficient = 1.0f;
    b.viscousFrictionCoefficient = 2.0f;
    b.normalViscousDampingCoefficient = 1.0f;
    b.frictionFalloffVel = 0.01f;
    b.distanceErrorBound = 0.3f;
    b.penaltyThresholdDefault = 0.002f;

    const ContactParams dynamic = CombineContactParams(a, b, false, 2, 0, 0.0f);
    EXPECT_FLOAT_EQ(dynamic.penaltyCoefficient, 200.0f);
    EXPECT_FLOAT_EQ(dynamic.coulombFrictionCoefficient, 0.5f);
    EXPECT_FLOAT_EQ(dynamic.viscousFrictionCoefficient, 1.0f);
    EXPECT_FLOAT_EQ(dynamic.normalViscousDampingCoefficient, 2.0f);
    EXPECT_FLOAT_EQ(dynamic.frictionFalloffVel, 0.02f);
    EXPECT_EQ(dynamic.distanceErrorBound, 0.3f);
    EXPECT_EQ(dynamic.penaltyThresholdDefault, 0.002f);

    const ContactParams onStatic = CombineContactParams(a, b, true, 2, 0, 0.0f);
    EXPECT_EQ(onStatic.penaltyCoefficient, 100.0f);
    EXPECT_EQ(onStatic.frictionFalloffVel, 0.04f);
    EXPECT_FLOAT_EQ(onStatic.coulombFrictionCoefficient, 0.5f);

    // A curve against anything: the penalty times the colliding side's length scale; a shell
    // point cloud of radius 0.01 multiplies it by 10000.
    EXPECT_FLOAT_EQ(CombineContactParams(a, b, true, 1, 0, 0.0f).penaltyCoefficient, 50.0f);
    EXPECT_NEAR(CombineContactParams(a, b, true, 2, 2, 0.01f).penaltyCoefficient, 1e6f, 1.0f);

    // Through the registry: the static tag and the rod tag of their own sides.
    entt::basic_registry<entt::entity> registry;
    const entt::entity colliding = registry.create();
    const entt::entity collider = registry.create();
    registry.emplace<ContactParams>(colliding, a);
    registry.emplace<ContactParams>(collider, b);
    const RegistryContactRead read{&registry};
    EXPECT_FLOAT_EQ(GetContactPairParams(read, colliding, collider).penaltyCoefficient, 200.0f);
    registry.emplace<TagStaticActor>(collider);
    EXPECT_EQ(GetContactPairParams(read, colliding, collider).penaltyCoefficient, 100.0f);
    EXPECT_EQ(GetContactDimension(read, colliding), 2);
    registry.emplace<TagRodActor>(colliding);
    EXPECT_EQ(GetContactDimension(read, colliding), 1);
    EXPECT_FLOAT_EQ(GetContactPairParams(read, colliding, collider).penaltyCoefficient, 50.0f);
    // Swapped, the static tag and the rod are on the other sides.
    EXPECT_FLOAT_EQ(GetContactPairParams(read, collider, colliding).penaltyCoefficient, 200.0f);
}

// A load presses a contact no deeper than 30 % into the smoothing band: where the pair's own
// coefficient would let it sink further, the coefficient is raised to carry the load there. The
// heavier side's load counts; a band of zero width or a load that is not a pressure changes
// nothing.
TEST_F(ContactPairParams, TheStiffnessFollowsTheHeavierSidesLoad) {
    entt::basic_registry<entt::entity> registry;
    const entt::entity colliding = registry.create();
    const entt::entity collider = registry.create();
    const ContactParams defaults;
    registry.emplace<ContactParams>(colliding, defaults);
    registry.emplace<ContactParams>(collider, defaults);
    const RegistryContactRead read{&registry};
    const float k = defaults.penaltyCoefficient;
    const float h = defaults.penaltySmoothingHalfDistance;
    EXPECT_EQ(GetContactPairParams(read, colliding, collider).penaltyCoefficient, k);

    // The force per unit area of a contact 30 % into the band, at the pair's coefficient.
    const auto pressureAtReference = [&](const ContactParams& pair) {
        Contact c;
        c.d = pair.penaltyThresholdDefault - 0.3f * pair.penaltySmoothingHalfDistance;
        return Evaluate<GradTarget::CurrentState>(Record({c}), pair, ContactEvalConfig{}, 0.01f).force[0][2];
    };
    // A 1 kg, 0.1 m cube's 981 Pa rests above the reference at the default coefficient.
    const float light = pressureAtReference(GetContactPairParams(read, colliding, collider));
    EXPECT_GT(light, 981.0f);
    registry.emplace<CContactOwnWeightPressure>(colliding, 981.0f);
    EXPECT_EQ(GetContactPairParams(read, colliding, collider).penaltyCoefficient, k);

    const float heavy = 1e6f;
    registry.emplace<CContactOwnWeightPressure>(collider, heavy);
    for (const bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "the heavy side colliding" : "the heavy side the collider");
        const ContactParams pair =
            swapped ? GetContactPairParams(read, collider, colliding) : GetContactPairParams(read, colliding, collider);
        EXPECT_GT(pair.penaltyCoefficient, 100.0f * k);
        EXPECT_NEAR(pressureAtReference(pair), heavy, 1e-4f * heavy);
    }

    const float ignored[] = {0.0f, -5.0f, std::numeric_limits<float>::infinity(), std::nanf("")};
    for (const float load : ignored) {
        EXPECT_EQ(LoadFollowingPenalty(k, h, load), k) << load;
    }
    EXPECT_EQ(LoadFollowingPenalty(k, 0.0f, heavy), k);
    EXPECT_EQ(LoadFollowingPenalty(k, -1.0f, heavy), k);
    // A coefficient already stiff enough stays.
    EXPECT_EQ(LoadFollowingPenalty(1e15f, h, heavy), 1e15f);
}

TEST_F(ContactPairParams, FrictionOfDifferentKindsWarnsOnceAndGivesNone) {
    ContactParams viscousOnly;
    viscousOnly.coulombFrictionCoefficient = 0.0f;
    viscousOnly.viscousFrictionCoefficient = 1.0f;
    ContactParams coulombOnly;
    coulombOnly.coulombFrictionCoefficient = 1.0f;
    coulombOnly.viscousFrictionCoefficient = 0.0f;
    ContactParams none;
    none.coulombFrictionCoefficient = 0.0f;
    none.viscousFrictionCoefficient = 0.0f;

    // A side without friction at all gives no warning.
    CombineContactParams(none, coulombOnly, false, 2, 0, 0.0f);
    EXPECT_TRUE(Texts(LogChannel::Warning).empty());
    for (int i = 0; i < 3; ++i) {
        const ContactParams pair = CombineContactParams(viscousOnly, coulombOnly, false, 2, 0, 0.0f);
        EXPECT_EQ(pair.coulombFrictionCoefficient, 0.0f);
        EXPECT_EQ(pair.viscousFrictionCoefficient, 0.0f);
    }
    const std::vector<std::string> warnings = Texts(LogChannel::Warning);
    // Once per process: this is the only test that triggers it.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(
        warnings[0].find("Inconsistent friction coefficients between the contact pair. No friction will be applied."),
        std::string::npos);
}

} // namespace
} // namespace tarvo
