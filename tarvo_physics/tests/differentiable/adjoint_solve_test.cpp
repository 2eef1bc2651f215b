/*
 * Checks the reverse pass of the differentiable simulation from its linear solver up to a whole
 * scene. The first tests drive the Krylov adjoint solve on small diagonal systems whose solution
 * can be checked entry by entry, covering its fallback, its limits and its stopping rule. One test
 * then calls the rigid-body gradient functions directly on hand-made components. The scene tests
 * step twice, capture the state after each step, prepare the back-propagation between the two
 * captures and then run it or probe its Hessian products.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "testing/differentiable_fixtures.h"
#include "utils/log_capture.h"

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_scene.h"

#include "differentiable/tarvo_adjoint_krylov.h"
#include "differentiable/tarvo_back_propagation.h"
#include "system/tarvo_diff_components.h"
#include "rigid/tarvo_rigid.h"
#include "step/tarvo_island.h"
#include "step/tarvo_island_solution.h"

namespace tarvo {
namespace {

using Vec = Matrix<float, -1, 1>;

Vec Values(const std::vector<float>& v) {
    Vec m(int32_t(v.size()));
    for (size_t i = 0; i < v.size(); ++i) {
        m[int32_t(i)] = v[i];
    }
    return m;
}

// A diagonal SPD operator whose product number `flipAt` comes out negated: conjugate gradients
// meet a non-positive curvature in that iteration.
struct FlippingOperator {
    Vec diagonal;
    // Products are counted from 1, so 0 means that none is negated.
    int flipAt = 0;
    // Mutable because Apply is const. The count runs on over every solve made with the same
    // operator, which the tests use to see how many products were spent.
    mutable int products = 0;
    int32_t Rows() const { return diagonal.Rows(); }
    int32_t Cols() const { return diagonal.Rows(); }
    void Apply(ConstDenseVectorViewOf<float> in, DenseVectorViewOf<float> out) const {
        // Counted before the comparison, so the first product is number 1.
        ++products;
        const float sign = products == flipAt ? -1.0f : 1.0f;
        for (int32_t i = 0; i < Rows(); ++i) {
            out[i] = sign * diagonal[i] * in[i];
        }
    }
};

// With this preconditioner, preconditioned conjugate gradients reduce to the plain method.
struct Identity {
    void operator()(ConstDenseVectorViewOf<float> r, DenseVectorViewOf<float> out) const {
        for (int32_t i = 0; i < r.Rows(); ++i) {
            out[i] = r[i];
        }
    }
};

class AdjointSolveTest : public testing::LogCaptureTest {
protected:
    static FlippingOperator Operator(int flipAt) {
        FlippingOperator A;
        // Twelve distinct eigenvalues: in exact arithmetic conjugate gradients need up to twelve
        // iterations, so a limit of ten is reached before the system is solved.
        A.diagonal = Values({1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f, 9.0f, 10.0f, 11.0f, 12.0f});
        A.flipAt = flipAt;
        return A;
    }
    static diffsim::BackPropagationSolverParams Params(int32_t maxIter) {
        diffsim::BackPropagationSolverParams params;
        // The limit is the quantity under test; with both tolerances at zero a nonzero residual
        // never counts as converged.
        params.maxIter = maxIter;
        params.absTol = 0.0f;
        params.relTol = 0.0f;
        return params;
    }
};

// Has to match the logged text character for character, with the iteration of the breakdown in
// place of %d.
constexpr const char* kFallback = "PCG aborted at iteration %d (likely non-SPD). Falling back to MINRES.";

TEST_F(AdjointSolveTest, ABreakdownBeforeTheLastIterationFallsBackToMinres) {
    struct Case {
        int flipAt;
        bool fallsBack;
        int32_t iterations; // reported by PCG when it keeps its iterate
    };
    // With a limit of 10, a breakdown in iteration 9 goes to MINRES. One in iteration 10, the last
    // allowed, keeps the iterate and reports 10. Without a breakdown the limit runs out and the
    // count reported is 11, one past the limit.
    const Case cases[] = {{9, true, 0}, {10, false, 10}, {0, false, 11}};
    const Vec b = Values({1.0f, -1.0f, 2.0f, 0.5f, 1.0f, 3.0f, -2.0f, 1.0f, 0.25f, 1.0f, -1.0f, 2.0f});
    for (const Case& c : cases) {
        const std::string what = "product " + std::to_string(c.flipAt);
        // A fresh operator for each case, so its product count starts at zero.
        const FlippingOperator A = Operator(c.flipAt);
        Vec z(12);
        const differentiable::AdjointSolveResult result =
            differentiable::KrylovAdjointSolve(A, Identity{}, b.ConstView(), z.View(), Params(10), 1e4f);
        const std::vector<std::string> warnings = Texts(LogChannel::Warning);
        char line[128];
        std::snprintf(line, sizeof(line), kFallback, c.flipAt);
        // The log may still hold the warning of an earlier case, so the line is compared with this
        // case's own iteration number.
        const bool warned = !warnings.empty() && warnings.back() == line;
        EXPECT_EQ(warned, c.fallsBack) << what;
        if (c.fallsBack) {
            // MINRES ran from zero: at most min(n, maxIter) products of its own, plus the limit.
            EXPECT_GT(A.products, 9) << what;
            EXPECT_LE(result.iterations, 11) << what;
        } else {
            EXPECT_EQ(result.iterations, c.iterations) << what;
            // Both cases that keep the iterate spend ten products: one breaks down in the tenth,
            // the other uses up the limit.
            EXPECT_EQ(A.products, 10) << what;
            EXPECT_FALSE(result.converged) << what;
        }
        // Every method leaves a finite iterate that reduces the residual.
        float r2 = 0.0f;
        float b2 = 0.0f;
        for (int32_t i = 0; i < 12; ++i) {
            ASSERT_TRUE(std::isfinite(z[i])) << what;
            // The residual is computed from the diagonal itself and not through Apply, so the
            // negated product has no part in it.
            const float r = b[i] - A.diagonal[i] * z[i];
            r2 += r * r;
            b2 += b[i] * b[i];
        }
        // The iterate must beat z = 0, whose residual is b.
        EXPECT_LT(r2, b2) << what;
    }
}

TEST_F(AdjointSolveTest, ZeroRightHandSideAndNoIterationAllowed) {
    const FlippingOperator A = Operator(0);
    // Starts at 7 so that the zeros expected below must have been written by the solver.
    Vec z = Values(std::vector<float>(12, 7.0f));
    const Vec zero = Values(std::vector<float>(12, 0.0f));
    differentiable::AdjointSolveResult result =
        differentiable::KrylovAdjointSolve(A, Identity{}, zero.ConstView(), z.View(), Params(10), 1e4f);
    // A zero right-hand side is answered at once: z is zero, the solve counts as converged and the
    // operator is never applied.
    EXPECT_EQ(result.iterations, 0);
    EXPECT_EQ(result.residualNorm, 0.0f);
    EXPECT_TRUE(result.converged);
    EXPECT_EQ(A.products, 0);
    for (int32_t i = 0; i < 12; ++i) {
        EXPECT_EQ(z[i], 0.0f);
    }
    const Vec b = Values(std::vector<float>(12, 1.0f));
    result = differentiable::KrylovAdjointSolve(A, Identity{}, b.ConstView(), z.View(), Params(0), 1e4f);
    // Follows the same count as above: a limit that runs out reports one more than the limit, here
    // 0 + 1.
    EXPECT_EQ(result.iterations, 1);
    EXPECT_FALSE(result.converged);
    // No step was taken, so the residual is still b, twelve ones with norm sqrt(12), about 3.46.
    EXPECT_FLOAT_EQ(result.residualNorm, std::sqrt(12.0f));
    // The operator is the one of the first solve, so zero here covers both calls.
    EXPECT_EQ(A.products, 0);
    EXPECT_TRUE(Texts(LogChannel::Warning).empty());
}

// A preconditioner within 30% of the inverse of a diagonal operator.
struct NearInverse {
    Vec diagonal;
    void operator()(ConstDenseVectorViewOf<float> r, DenseVectorViewOf<float> out) const {
        for (int32_t i = 0; i < r.Rows(); ++i) {
            // The factor stays between 0.7 and 1.3. Being positive, it keeps the preconditioner
            // positive definite, as conjugate gradients require; being uneven, it leaves the
            // solver several iterations to do.
            out[i] = r[i] / (diagonal[i] * (1.0f + 0.3f * std::sin(float(i))));
        }
    }
};

// A right-hand side 2^20 times larger (exactly representable, so every iterate scales exactly)
// under the default absolute tolerance stops where the unscaled one stops when asked for the
// resolution tolerance alone, its residual far above the absolute tolerance; the unscaled one
// under the default tolerances stops earlier, on the absolute tolerance.
TEST_F(AdjointSolveTest, TheToleranceStopsAtSinglePrecisionsResolutionOfTheRightHandSide) {
    const int32_t n = 40;
    FlippingOperator A;
    A.diagonal = Vec(n);
    Vec b(n);
    for (int32_t i = 0; i < n; ++i) {
        A.diagonal[i] = 1.0f + float(i);
        // Entries lie between 0.5 and 1.5, so every component of the system takes part.
        b[i] = 1.0f + 0.5f * std::cos(float(3 * i));
    }
    const NearInverse P{A.diagonal};
    const diffsim::BackPropagationSolverParams defaults;
    diffsim::BackPropagationSolverParams resolution = defaults;
    // Without an absolute tolerance, the stop depends on the residual relative to the right-hand
    // side alone.
    resolution.absTol = 0.0f;
    resolution.relTol = differentiable::kResolutionRelTol;
    Vec reference(n);
    const differentiable::AdjointSolveResult stopAtResolution =
        differentiable::KrylovAdjointSolve(A, P, b.ConstView(), reference.View(), resolution, 1e4f);
    ASSERT_TRUE(stopAtResolution.converged);
    // Makes sure that the tolerance ended the reference solve and not the iteration limit;
    // otherwise equal counts below would prove nothing.
    ASSERT_LT(stopAtResolution.iterations, defaults.maxIter);

    struct Case {
        float scale;
        bool absoluteStops;
    };
    // 1048576 is 2^20. Scaling by a power of two changes the exponents and not the mantissas, so
    // both solves round alike at each step.
    const Case cases[] = {{1.0f, true}, {1048576.0f, false}};
    for (const Case& c : cases) {
        const std::string what = "scale " + std::to_string(c.scale);
        Vec scaled(n);
        for (int32_t i = 0; i < n; ++i) {
            scaled[i] = c.scale * b[i];
        }
        Vec z(n);
        const differentiable::AdjointSolveResult result =
            differentiable::KrylovAdjointSolve(A, P, scaled.ConstView(), z.View(), defaults, 1e4f);
        EXPECT_TRUE(result.converged) << what;
        if (c.absoluteStops) {
            EXPECT_LE(result.residualNorm, defaults.absTol) << what;
            // The absolute tolerance is the looser one at scale 1, so it is met before the
            // resolution of the right-hand side is reached.
            EXPECT_LT(result.iterations, stopAtResolution.iterations) << what;
            continue;
        }
        // The factor of 100 shows that the absolute tolerance cannot have ended this solve.
        EXPECT_GT(result.residualNorm, 100.0f * defaults.absTol) << what;
        EXPECT_EQ(result.iterations, stopAtResolution.iterations) << what;
        for (int32_t i = 0; i < n; ++i) {
            // Exact equality is meant: the same iteration count and the same rounding give the
            // reference times 2^20.
            EXPECT_EQ(z[i], c.scale * reference[i]) << what << ", entry " << i;
        }
    }
}

TEST(RigidDerivedStateGradientTest, ShiftTurnsIntoThePreviousFrameAndNegates) {
    const float s = std::sqrt(0.5f);
    struct Case {
        const char* what;
        Quaternion current;
        Quaternion previous;
        std::array<float, 6> in;
        std::array<float, 6> out;
    };
    // In the quarter turn the angular part (1, 0, 0) goes through the inverse rotation to (0, -1,
    // 0) and is negated to (0, 1, 0), while the linear part (1, 2, 3) is just negated. With equal
    // rotations nothing turns and all six entries change sign.
    const Case cases[] = {
        {"a quarter turn about z", Quaternion{0.0f, 0.0f, s, s}, Quaternion{}, {1, 2, 3, 1, 0, 0}, {-1, -2, -3, 0, 1, 0}},
        {"equal rotations", Quaternion{0.6f, 0.0f, 0.0f, 0.8f}, Quaternion{0.6f, 0.0f, 0.0f, 0.8f},
         {1, 2, 3, 4, 5, 6}, {-1, -2, -3, -4, -5, -6}},
    };
    for (const Case& c : cases) {
        CRigidState<TimeStep::Current> current;
        current.value.rotation = c.current;
        // A translation well away from zero, with no trace of it in the expected values: the shift
        // depends on the rotations alone.
        current.value.translation = {5.0f, 6.0f, 7.0f};
        CRigidState<TimeStep::Previous> previous;
        previous.value.rotation = c.previous;
        CDiffContainerDerivedState derived;
        derived.value = Values(std::vector<float>(c.in.begin(), c.in.end()));
        // The tag filters are passed by hand because the function is called here on loose
        // components, with no registry to select them.
        rigid::ShiftDerivedStateGradient(entt::get<TagRigidActor>, entt::exclude<TagArticulatedLinkActor>, current,
                                         previous, derived);
        for (int32_t i = 0; i < 6; ++i) {
            EXPECT_NEAR(derived.value[i], c.out[size_t(i)], 1e-6f) << c.what << " " << i;
        }
        // The state gradient starts at zero, so after the projection it must equal the derived
        // gradient entry for entry.
        CDiffContainerState state;
        state.value = Values(std::vector<float>(6, 0.0f));
        rigid::ProjectDerivedStateGradient(entt::get<TagRigidActor>, entt::exclude<TagArticulatedLinkActor>, derived,
                                           state);
        for (int32_t i = 0; i < 6; ++i) {
            EXPECT_EQ(state.value[i], derived.value[i]) << c.what << " projection " << i;
        }
    }
}

class SceneBackPropagationTest : public testing::DifferentiableSceneTest {
protected:
    // Makes the scene differentiable, steps once, then prepares the back-propagation of a second step.
    void PrepareSecondStep() {
        // Comes before the first step, so that both steps run in a scene already set up for
        // differentiation.
        MakeDifferentiable();
        Error error;
        _scene->Step(0.01);
        // The state after the first step is the start of the step to be reversed, and s1 below is
        // its end.
        const StateHandle s0 = _scene->CaptureState(error);
        _scene->Step(0.01);
        const StateHandle s1 = _scene->CaptureState(error);
        // Takes the end state first, then the start state.
        diffsim::PrepareBackPropagate(_scene, s1, s0, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    }
};

// A robot runs backwards like a rigid body: its end-pose gradient reaches its start pose, and
// the call ends the prepared state.
TEST_F(SceneBackPropagationTest, ADynamicRobotBackPropagates) {
    Actor* robot = TwoLinkRobot();
    PrepareSecondStep();
    // A reference into the registry: the gradient for the end pose is written here before the
    // call, and the one for the start pose is read from the same place after it.
    Vector<float>& s = Reg().get<CDiffStateGrad>(E(robot)).value;
    ASSERT_EQ(s.Rows(), 2);
    // Seeds the elbow alone, as if the loss were the elbow's end angle.
    s[1] = 1.0f;
    Error error;
    diffsim::BackPropagate(_scene, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_TRUE(diffsim::GetBackPropagationSceneStats(_scene, error).converged);
    // Over one short step the elbow's start angle carries almost all of its end angle.
    EXPECT_NEAR(s[1], 1.0f, 0.05f);
    EXPECT_TRUE(std::isfinite(s[0]));
    Error again;
    // The first call used up the prepared state, so a second one without a new preparation must
    // report an error and not reuse old data.
    diffsim::BackPropagate(_scene, again);
    EXPECT_STREQ(again.GetMessage(), "PrepareBackPropagate must be called before BackPropagate.");
}

// The ground alone: nothing to collect, no island to solve.
TEST_F(SceneBackPropagationTest, AStaticSceneHasNothingToSolve) {
    PrepareSecondStep();
    Error error;
    diffsim::BackPropagate(_scene, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const diffsim::BackPropagationSceneStats stats = diffsim::GetBackPropagationSceneStats(_scene, error);
    // With no island solved the statistics keep their neutral values: no iterations, no residual,
    // converged and stable.
    EXPECT_EQ(stats.maxIterations, 0);
    EXPECT_EQ(stats.residualNorm, 0.0);
    EXPECT_TRUE(stats.converged);
    EXPECT_TRUE(stats.finiteDifferenceStable);
    // The total includes the solve, so it can equal it but not be less.
    EXPECT_GE(stats.totalTime, stats.solveTime);
}

// The product with the derivative of the residual with respect to the end state: for a free body
// along a translation, its mass over the squared step.
TEST_F(SceneBackPropagationTest, HessianVectorProductsOfAFreeBody) {
    // Starts at z = 3, so that over two steps of 0.01 s the body falls freely and its inertia is
    // all that enters the derivative.
    Actor* cube = Cube(TransformRT{Quaternion{}, {0.0f, 0.0f, 3.0f}});
    PrepareSecondStep();
    Error error;
    auto& reg = Reg();
    const entt::entity body = E(cube);
    const entt::entity island = reg.get<CIslandMemberInfo>(body).island;
    const CIslandDofInfo& dofs = reg.get<CIslandDofInfo>(island);
    // Three translations and three rotations; the direction vectors below are written for this
    // size.
    ASSERT_EQ(dofs.dofsSize, 6);
    // The dofs and the solution have separate sizes, so the direction has dofsSize entries while
    // the state vector has solutionSize.
    SnleProblem<float> problem(dofs.dofsSize, dofs.solutionSize, SnleProblemFunctions<float>{});
    Vec solution(dofs.solutionSize);
    solution.SetZero();
    const std::vector<entt::entity>& actors = reg.get<CIslandDescendants>(island).actors;
    // Fills the solution from the actors' components, so that the products are taken about the
    // state the scene is in.
    solver::GetSolutions(solution.View(), reg, Span<const entt::entity>(actors), 0);
    problem.SetSolution(solution.ConstView(), false);
    int assemblies = 0;
    // Counts its calls, to show whether a product has run this function or left another one in its
    // place.
    problem.SetAssemblyFunction([&assemblies](SnleProblem<float>&, const AssemblyParams&) { ++assemblies; });

    // A zero direction assembles nothing and keeps the problem's own assembly.
    Vec out = Values(std::vector<float>(6, 1.0f));
    const Vec zero = Values(std::vector<float>(6, 0.0f));
    differentiable::GetHessianVectorProduct(reg, island, GradTarget::CurrentState, problem, zero.ConstView(), out.View());
    // The output held ones before the call, so the zeros must have been written even though
    // nothing was assembled.
    for (int32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(out[i], 0.0f);
    }
    // Runs the problem's current assembly function. A count of exactly 1 means that the zero
    // product did not call it and that it is still installed.
    problem.UpdateResidual();
    EXPECT_EQ(assemblies, 1);

    // With a step of 0.01 s this is 10000 times the mass.
    const float expected = reg.get<CRigidBodyInertia>(body).mass / (0.01f * 0.01f);
    // The product is linear in the direction, so a direction 1000 times longer must give 1000
    // times the result, to the same relative tolerance.
    for (const float length : {1.0f, 1000.0f}) {
        const Vec v = Values({0.0f, length, 0.0f, 0.0f, 0.0f, 0.0f});
        differentiable::GetHessianVectorProduct(reg, island, GradTarget::CurrentState, problem, v.ConstView(),
                                                out.View());
        EXPECT_NEAR(out[1], length * expected, 1e-3f * length * expected) << length;
        // A push along y must not leak into the other translations or the rotations; the bound is
        // relative to the main entry, since those values should be zero.
        for (const int32_t i : {0, 2, 3, 4, 5}) {
            EXPECT_NEAR(out[i], 0.0f, 1e-3f * length * expected) << length << " " << i;
        }
    }
    // The problem's solution is put back after every evaluation.
    for (int32_t i = 0; i < dofs.solutionSize; ++i) {
        // Exact equality: the solution must be restored as it was, not merely stepped back to
        // within rounding.
        EXPECT_EQ(problem.GetSolution()[i], solution[i]) << i;
    }
    // BackPropagate is never called here, so the prepared state is dropped explicitly.
    diffsim::ResetBackPropagation(_scene, error);
}

} // namespace
} // namespace tarvo
