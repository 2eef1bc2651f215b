// Rods that swing: the Newton update that turns segments instead of stretching them, and the motion
// it gives against textbook and tightly solved references.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <vector>

#include "tarvo_core/solvers/linear_solver_params.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_rod_params.h"
#include "tarvo_physics/tarvo_scene.h"

#include "actor/tarvo_boundary_conditions.h"
#include "rod/tarvo_rod_actor.h"

#include "testing/context_fixtures.h"
#include "testing/rod_fixtures.h"

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;

constexpr int kNodes = 11;
constexpr float kSegment = 0.1f;

std::vector<Vec3> RestNodes() {
    std::vector<Vec3> nodes;
    for (int i = 0; i < kNodes; ++i) {
        nodes.push_back({kSegment * float(i), 0.0f, 0.0f});
    }
    return nodes;
}

// Node i's position (rest plus u) in a 4-per-node vector.
Vec3 PositionOf(const std::vector<Vec3>& rest, const std::vector<float>& u, int i) {
    return {rest[size_t(i)][0] + u[size_t(4 * i)], rest[size_t(i)][1] + u[size_t(4 * i + 1)],
            rest[size_t(i)][2] + u[size_t(4 * i + 2)]};
}

Vec3 Difference(const Vec3& a, const Vec3& b) {
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

double Length(const Vec3& v) {
    return std::sqrt(double(v[0]) * v[0] + double(v[1]) * v[1] + double(v[2]) * v[2]);
}

// The linear update u + du, positions only.
std::vector<float> LinearUpdate(const std::vector<float>& u, const std::vector<float>& du) {
    std::vector<float> out(u.size());
    for (size_t i = 0; i < u.size(); ++i) {
        out[i] = u[i] + du[i];
    }
    return out;
}

std::vector<float> Turned(const std::vector<Vec3>& rest, const std::vector<float>& u, const std::vector<float>& du,
                          int anchor, const std::vector<float>& masses) {
    std::vector<float> out = LinearUpdate(u, du);
    rod::TurnSegmentsAlongIncrement(Span<const Vec3>(rest.data(), rest.size()), u.data(), du.data(), kNodes, anchor,
                                    Span<const float>(masses.data(), masses.size()), out.data());
    return out;
}

// The linearised turn by `angle` about z through node `pivot` of the rod bent into a quarter circle
// (so that the segments point every way between +x and +y).
struct BentRod {
    std::vector<Vec3> rest = RestNodes();
    std::vector<float> u = std::vector<float>(4 * kNodes, 0.0f);
    std::vector<float> du = std::vector<float>(4 * kNodes, 0.0f);
    BentRod(float angle, int pivot) {
        std::vector<Vec3> p(kNodes);
        p[0] = {0.0f, 0.0f, 0.0f};
        for (int i = 1; i < kNodes; ++i) {
            const float a = 0.5f * 3.14159265f * (float(i) - 0.5f) / float(kNodes - 1);
            p[size_t(i)] = {p[size_t(i - 1)][0] + kSegment * std::cos(a), p[size_t(i - 1)][1] + kSegment * std::sin(a),
                            0.0f};
        }
        for (int i = 0; i < kNodes; ++i) {
            for (int k = 0; k < 3; ++k) {
                u[size_t(4 * i + k)] = p[size_t(i)][k] - rest[size_t(i)][k];
            }
            const Vec3 r = Difference(p[size_t(i)], p[size_t(pivot)]);
            du[size_t(4 * i)] = -angle * r[1];
            du[size_t(4 * i + 1)] = angle * r[0];
        }
    }
};

// A turn of the whole rod keeps every segment's length, where the linear update lengthens each by
// its length times (sqrt(1 + a^2) - 1); each segment keeps the linear update's direction, and the
// anchor moves by its own increment (here none).
TEST(RodTurnedIncrement, ATurnKeepsEverySegmentsLengthAndTheLinearDirections) {
    const std::vector<float> masses(kNodes, 0.01f);
    for (const int anchor : {0, 4, rod::kFreeAnchor}) {
        SCOPED_TRACE(anchor);
        const int pivot = anchor >= 0 ? anchor : 0;
        const BentRod bent(0.2f, pivot);
        const std::vector<float> linear = LinearUpdate(bent.u, bent.du);
        const std::vector<float> turned = Turned(bent.rest, bent.u, bent.du, anchor, masses);
        for (int i = 0; i + 1 < kNodes; ++i) {
            const Vec3 before = Difference(PositionOf(bent.rest, bent.u, i + 1), PositionOf(bent.rest, bent.u, i));
            const Vec3 lin = Difference(PositionOf(bent.rest, linear, i + 1), PositionOf(bent.rest, linear, i));
            const Vec3 now = Difference(PositionOf(bent.rest, turned, i + 1), PositionOf(bent.rest, turned, i));
            EXPECT_NEAR(Length(lin) / Length(before), std::sqrt(1.0 + 0.04), 1e-5) << i;
            EXPECT_NEAR(Length(now) / Length(before), 1.0, 2e-6) << i;
            const double cross = Length({lin[1] * now[2] - lin[2] * now[1], lin[2] * now[0] - lin[0] * now[2],
                                         lin[0] * now[1] - lin[1] * now[0]});
            EXPECT_LT(cross / (Length(lin) * Length(now)), 2e-6) << i;
        }
        if (anchor >= 0) {
            for (int k = 0; k < 3; ++k) {
                EXPECT_EQ(turned[size_t(4 * anchor + k)], linear[size_t(4 * anchor + k)]);
            }
        } else {
            // A free rod keeps the linear update's mass-weighted mean (its momentum).
            for (int k = 0; k < 3; ++k) {
                double mean = 0.0;
                for (int i = 0; i < kNodes; ++i) {
                    mean += double(turned[size_t(4 * i + k)]) - double(linear[size_t(4 * i + k)]);
                }
                EXPECT_NEAR(mean / kNodes, 0.0, 1e-7) << k;
            }
        }
        // Twists are not the positions' to change.
        for (int i = 0; i < kNodes; ++i) {
            EXPECT_EQ(turned[size_t(4 * i + 3)], linear[size_t(4 * i + 3)]);
        }
    }
}

// A change along the segments (a stretch), or a translation, is the linear update; a segment
// folded onto itself past zero length keeps its linear update, never NaN.
TEST(RodTurnedIncrement, AStretchOrATranslationIsTheLinearUpdate) {
    const std::vector<Vec3> rest = RestNodes();
    const std::vector<float> u(4 * kNodes, 0.0f);
    const std::vector<float> masses;
    std::vector<float> stretch(4 * kNodes, 0.0f);
    std::vector<float> shift(4 * kNodes, 0.0f);
    std::vector<float> fold(4 * kNodes, 0.0f);
    for (int i = 0; i < kNodes; ++i) {
        stretch[size_t(4 * i)] = 0.01f * float(i);
        shift[size_t(4 * i)] = 0.3f;
        shift[size_t(4 * i + 1)] = -0.2f;
        shift[size_t(4 * i + 2)] = 0.1f;
    }
    fold[size_t(4 * (kNodes - 1))] = -0.25f;
    for (const std::vector<float>* du : {&stretch, &shift, &fold}) {
        const std::vector<float> linear = LinearUpdate(u, *du);
        for (const int anchor : {0, rod::kFreeAnchor}) {
            const std::vector<float> turned = Turned(rest, u, *du, anchor, masses);
            for (size_t i = 0; i < turned.size(); ++i) {
                EXPECT_NEAR(turned[i], linear[i], 1e-7f) << i;
            }
        }
    }
}

// The stretching part of an increment goes, and nothing else: every segment's rate
// t . (dx_{i+1} - dx_i) is 0 after, a turn alone is kept, the anchor does not move, and a free
// rod keeps its momentum.
TEST(RodTurnedIncrement, RemovingTheStretchKeepsTheTurnTheAnchorAndTheMomentum) {
    std::vector<float> masses(kNodes, 0.01f);
    masses[0] = masses[kNodes - 1] = 0.005f;
    for (const int anchor : {0, 4, rod::kFreeAnchor}) {
        SCOPED_TRACE(anchor);
        const BentRod bent(0.2f, anchor >= 0 ? anchor : 0);
        const Span<const Vec3> rest(bent.rest.data(), bent.rest.size());
        const Span<const float> m(masses.data(), masses.size());
        // A turn alone stays.
        std::vector<float> turn = bent.du;
        ASSERT_TRUE(rod::RemoveSegmentStretch(rest, bent.u.data(), kNodes, anchor, m, turn.data()));
        for (size_t i = 0; i < turn.size(); ++i) {
            EXPECT_NEAR(turn[i], bent.du[i], 1e-7f) << i;
        }
        // The turn plus each node pushed along x by an uneven amount, and a twist.
        std::vector<float> dx = bent.du;
        for (int i = 0; i < kNodes; ++i) {
            if (i != anchor) {
                dx[size_t(4 * i)] += 0.01f * float((i * 7) % 5);
                dx[size_t(4 * i + 2)] += 0.002f * float(i);
            }
            dx[size_t(4 * i + 3)] = 0.1f;
        }
        const std::vector<float> before = dx;
        ASSERT_TRUE(rod::RemoveSegmentStretch(rest, bent.u.data(), kNodes, anchor, m, dx.data()));
        double stretchBefore = 0.0;
        for (int i = 0; i + 1 < kNodes; ++i) {
            const Vec3 e = Difference(PositionOf(bent.rest, bent.u, i + 1), PositionOf(bent.rest, bent.u, i));
            double rate = 0.0;
            double rateBefore = 0.0;
            for (int k = 0; k < 3; ++k) {
                rate += double(e[k]) * (double(dx[size_t(4 * (i + 1) + k)]) - double(dx[size_t(4 * i + k)]));
                rateBefore +=
                    double(e[k]) * (double(before[size_t(4 * (i + 1) + k)]) - double(before[size_t(4 * i + k)]));
            }
            EXPECT_NEAR(rate / Length(e), 0.0, 1e-7) << i;
            stretchBefore = std::max(stretchBefore, std::fabs(rateBefore / Length(e)));
        }
        EXPECT_GT(stretchBefore, 1e-3);
        for (int i = 0; i < kNodes; ++i) {
            EXPECT_EQ(dx[size_t(4 * i + 3)], 0.1f);
        }
        for (int k = 0; k < 3; ++k) {
            if (anchor >= 0) {
                EXPECT_EQ(dx[size_t(4 * anchor + k)], before[size_t(4 * anchor + k)]);
            } else {
                double momentum = 0.0;
                for (int i = 0; i < kNodes; ++i) {
                    momentum += double(masses[size_t(i)]) * (double(dx[size_t(4 * i + k)]) -
                                                             double(before[size_t(4 * i + k)]));
                }
                EXPECT_NEAR(momentum, 0.0, 1e-9) << k;
            }
        }
    }
    // Too few masses, or an anchor outside the rod, change nothing.
    const BentRod bent(0.2f, 0);
    std::vector<float> dx = bent.du;
    const Span<const Vec3> rest(bent.rest.data(), bent.rest.size());
    EXPECT_FALSE(rod::RemoveSegmentStretch(rest, bent.u.data(), kNodes, 0, Span<const float>(masses.data(), 3),
                                           dx.data()));
    EXPECT_FALSE(rod::RemoveSegmentStretch(rest, bent.u.data(), kNodes, kNodes,
                                           Span<const float>(masses.data(), masses.size()), dx.data()));
    EXPECT_EQ(dx, bent.du);
}

// The anchor is the one node held in all three positions; none held is a free rod; held positions
// of two nodes, or some of one node's, leave the linear update. Twists never count.
TEST(RodTurnedIncrement, TheAnchorIsTheOneNodeHeldInAllItsPositions) {
    struct Case {
        std::vector<int32_t> held;
        int anchor;
    };
    const Case cases[] = {
        {{}, rod::kFreeAnchor},
        {{3, 7, 43}, rod::kFreeAnchor},
        {{0, 1, 2}, 0},
        {{22, 20, 21, 43}, 5},
        {{0, 1}, rod::kNoAnchor},
        {{0, 1, 2, 40, 41, 42}, rod::kNoAnchor},
        {{41}, rod::kNoAnchor},
    };
    for (const Case& c : cases) {
        CDirichletBC<float> bc;
        for (const int32_t d : c.held) {
            bc.dofIndices.push_back(d);
        }
        EXPECT_EQ(rod::PositionIncrementAnchor(&bc), c.anchor) << c.held.size();
    }
    EXPECT_EQ(rod::PositionIncrementAnchor(nullptr), rod::kFreeAnchor);
}

// ---- whole swings

// A rod of 100 segments, 0.1 kg, stiff along its length, its first node held at the origin and
// released at `angle` from hanging straight down; LDLT, tightly solved when asked.
struct PinnedRod {
    testing::ContextPtr context{CreateContext(0)};
    Scene* scene = nullptr;
    Actor* rod = nullptr;
    PinnedRod(float bending, float angle, bool tight) {
        scene = context->CreateScene("swing");
        scene->SetGravity({0.0f, -9.81f, 0.0f});
        Error error;
        SolverParams solver = scene->GetSolverParams();
        solver.linearSolver.solverType = LinearSolverType::LDLT;
        if (tight) {
            solver.nonLinearSolver.maxIter = 100;
            solver.nonLinearSolver.absTol = 1e-5f;
        }
        scene->SetSolverParams(solver, error);
        std::vector<Vec3> line;
        for (int i = 0; i < 101; ++i) {
            line.push_back({std::sin(angle) * float(i) / 100.0f, -std::cos(angle) * float(i) / 100.0f, 0.0f});
        }
        rod = testing::AddRodHeldAtItsFirstNode(scene, line, testing::PinnedRodMaterial(bending), error);
        EXPECT_NE(rod, nullptr) << error.GetMessage();
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        rest = line;
    }
    // Node positions, three a node.
    std::vector<float> Positions() const {
        std::vector<int> dofs;
        for (int i = 0; i < 101; ++i) {
            for (int k = 0; k < 3; ++k) {
                dofs.push_back(4 * i + k);
            }
        }
        std::vector<float> u(dofs.size(), 0.0f);
        Error error;
        rod->GetDofValues(Span<const int>(dofs.data(), dofs.size()), Span<float>(u.data(), u.size()), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        for (int i = 0; i < 101; ++i) {
            for (int k = 0; k < 3; ++k) {
                u[size_t(3 * i + k)] += rest[size_t(i)][k];
            }
        }
        return u;
    }
    std::vector<Vec3> rest;
};

// A held node follows its target when the target moves every step: the stage's start carried on at
// the node's velocity must not carry the held node past it (the assembly clears its rows, so no
// Newton step would bring it back).
TEST(RodSwing, AHeldNodeFollowsATargetMovedEveryStep) {
    PinnedRod rope(1e-4f, 0.5f * 3.14159265f, false);
    ASSERT_NE(rope.rod, nullptr);
    const double h = 1.0 / 240.0;
    const int held[3] = {0, 1, 2};
    for (int k = 1; k <= 60; ++k) {
        const float target[3] = {float(0.5 * h * k), float(-0.25 * h * k), 0.0f};
        Error error;
        rope.rod->AddBoundaryConditionDofsWorld(Span<const int>(held, 3), Span<const float>(target, 3), error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        rope.scene->Step(h);
        const std::vector<float> x = rope.Positions();
        ASSERT_NEAR(x[0], target[0], 1e-6f) << k;
        ASSERT_NEAR(x[1], target[1], 1e-6f) << k;
        ASSERT_NEAR(x[2], 0.0f, 1e-6f) << k;
    }
}

// A stiff rod held at one end swings as a compound pendulum: period 2 pi sqrt(2 L / (3 g)), times
// 1 + a0^2 / 16 at amplitude a0.
TEST(RodSwing, AStiffRodHeldAtItsEndSwingsWithTheCompoundPendulumsPeriod) {
    const float a0 = 0.2f;
    PinnedRod pendulum(1.0f, a0, false);
    ASSERT_NE(pendulum.rod, nullptr);
    const double h = 1.0 / 240.0;
    std::vector<double> crossings;
    double before = 0.0;
    for (int k = 0; k < 6 * 240; ++k) {
        pendulum.scene->Step(h);
        const double x = pendulum.Positions()[300];
        if (k > 0 && before > 0.0 && x <= 0.0) {
            crossings.push_back(h * (double(k) + before / (before - x)));
        }
        before = x;
    }
    ASSERT_GE(crossings.size(), 3u);
    const double period = (crossings.back() - crossings.front()) / double(crossings.size() - 1);
    const double textbook = 2.0 * 3.14159265358979 * std::sqrt(2.0 / (3.0 * 9.81)) * (1.0 + a0 * a0 / 16.0);
    EXPECT_NEAR(period, textbook, 2e-3 * textbook);
}

// A rope (soft in bending) falling from horizontal whips its end through the bottom of its swing:
// each stage must converge there, or backward Euler's own loss of energy grows with what the
// unconverged stages leave. Over its first half second it keeps the energy and the end's path of
// the same swing solved tightly (the stages capped unconverged lost 0.10 J of the 0.066 J the
// swing had lost by then, and put the end 4 cm off), and its energy never grows a step by more
// than the rounding of its velocities.
TEST(RodSwing, ARopeFromHorizontalKeepsTheEnergyOfATightlySolvedSwing) {
    struct Run {
        std::vector<double> energy;
        std::vector<float> end;
    };
    const double h = 1.0 / 240.0;
    const auto swing = [h](bool tight) {
        PinnedRod rope(1e-4f, 0.5f * 3.14159265f, tight);
        Run run;
        if (rope.rod == nullptr) {
            return run;
        }
        std::vector<float> before = rope.Positions();
        for (int k = 0; k < 120; ++k) {
            rope.scene->Step(h);
            const std::vector<float> x = rope.Positions();
            double e = 0.0;
            for (int i = 0; i < 101; ++i) {
                const double m = (i == 0 || i == 100) ? 5e-4 : 1e-3;
                for (int c = 0; c < 3; ++c) {
                    const double v = (double(x[size_t(3 * i + c)]) - double(before[size_t(3 * i + c)])) / h;
                    e += 0.5 * m * v * v;
                }
                e += m * 9.81 * double(x[size_t(3 * i + 1)]);
            }
            run.energy.push_back(e);
            before = x;
        }
        run.end.assign(before.end() - 3, before.end());
        return run;
    };
    const Run fast = swing(false);
    const Run tight = swing(true);
    ASSERT_EQ(fast.energy.size(), 120u);
    ASSERT_EQ(tight.energy.size(), 120u);
    for (size_t k = 0; k < fast.energy.size(); ++k) {
        EXPECT_NEAR(fast.energy[k], tight.energy[k], 0.02 * std::fabs(tight.energy[k]) + 1e-4) << k;
        if (k > 0) {
            EXPECT_LT(fast.energy[k] - fast.energy[k - 1], 1e-4) << k;
        }
    }
    // It has lost energy, as backward Euler does, but far less than the 0.49 J of hanging still.
    EXPECT_LT(fast.energy.back(), -0.03);
    EXPECT_GT(fast.energy.back(), -0.12);
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(fast.end[size_t(c)], tight.end[size_t(c)], 5e-3f) << c;
    }
}

} // namespace
} // namespace tarvo
