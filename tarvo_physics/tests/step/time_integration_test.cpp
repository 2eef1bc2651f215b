/*
 * Checks the coefficient tables of the time integration methods, the method chosen for an island,
 * and the per-actor state written for a stage. MakeTimeIntegratorParams is compared with
 * written-out tables first, and the later tests use its result as reference data.
 * CreateIslandTimeIntegrationParams is checked by matching its result back to a method,
 * SetTimeIntegratorState by reading the component after each call. Values flattens weights and
 * matrices, so table entries compare by exact float equality, while quantities derived through an
 * inverse get a tolerance.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

#include "actor/tarvo_common_components.h"
#include "ecs/tarvo_scene_components.h"
#include "step/tarvo_solve.h"
#include "system/tarvo_integration.h"

namespace tarvo {
namespace {

std::vector<float> Values(const Matrix<float, -1, 1>& v) { return {v.Data(), v.Data() + v.Rows()}; }
std::vector<float> Values(const TimeIntegratorParams::RowMajorMatrix& m) {
    return {m.Data(), m.Data() + m.Size()};
}

// Expected values for one method. stageMatrix is flat and row by row, the order in which Values
// copies the row-major storage, so DIRK22's {g22, 0, h22, g22} has the rows (g22, 0) and (h22,
// g22). Its side length is the size of stageWeights.
struct MethodTable {
    IntegrationMethod method;
    int32_t numSteps;
    std::vector<float> historyWeights;
    float dtScale;
    std::vector<float> stageMatrix;
    std::vector<float> stageWeights;
    std::vector<float> stageTimes;
    // Stage weights times the inverse of the stage matrix. For SymplecticDIRK22 the second is 0.5
    // / 0.25 = 2 and the first (0.5 - 2 * 0.5) / 0.25 = -2. Where the last matrix row equals the
    // stage weights, as in DIRK22, the last stage gets 1 and the others 0.
    std::vector<float> endWeights; // approximate
};

// The tables, with the constants as the floats of their defining expressions.
std::vector<MethodTable> Tables() {
    // Evaluated in double and rounded to float once at the end. Float arithmetic throughout could
    // land on a neighbouring value and break the exact comparisons.
    const float g22 = float(1.0 - 1.0 / std::sqrt(2.0));
    const float h22 = float(1.0 / std::sqrt(2.0));
    const float g23 = float((3.0 + std::sqrt(3.0)) / 6.0);
    const float l23 = float(-1.0 / std::sqrt(3.0));
    const float c23 = float((3.0 - std::sqrt(3.0)) / 6.0);
    const float g33 = 0.43586653f;
    return {
        {IntegrationMethod::BackwardEuler, 1, {1}, 1, {1}, {1}, {1}, {1}},
        {IntegrationMethod::BDF2, 2, {float(4.0 / 3), float(-1.0 / 3)}, float(2.0 / 3), {1}, {1}, {1}, {1}},
        {IntegrationMethod::BDF3, 3, {float(18.0 / 11), float(-9.0 / 11), float(2.0 / 11)}, float(6.0 / 11), {1}, {1},
         {1}, {1}},
        {IntegrationMethod::DIRK22, 1, {1}, 1, {g22, 0, h22, g22}, {h22, g22}, {g22, 1}, {0, 1}},
        {IntegrationMethod::DIRK23, 1, {1}, 1, {g23, 0, l23, g23}, {0.5f, 0.5f}, {g23, c23}, {1.09808f, 0.633975f}},
        {IntegrationMethod::DIRK33, 1, {1}, 1, {g33, 0, 0, 0.28206676f, g33, 0, 1.2084967f, -0.6443633f, g33},
         {1.2084967f, -0.6443633f, g33}, {g33, 0.7179333f, 1}, {0, 0, 1}},
        {IntegrationMethod::SymplecticDIRK12, 1, {1}, 1, {0.5f}, {1}, {0.5f}, {2}},
        {IntegrationMethod::SymplecticDIRK22, 1, {1}, 1, {0.25f, 0, 0.5f, 0.25f}, {0.5f, 0.5f}, {0.25f, 0.75f},
         {-2, 2}},
    };
}

TEST(TimeIntegratorParamsTest, EveryMethodsTable) {
    for (const MethodTable& t : Tables()) {
        SCOPED_TRACE(int(t.method));
        const TimeIntegratorParams p = integration::MakeTimeIntegratorParams(t.method);
        EXPECT_EQ(p.numSteps, t.numSteps);
        EXPECT_EQ(Values(p.historyWeights), t.historyWeights);
        EXPECT_EQ(p.dtScale, t.dtScale);
        const int32_t n = int32_t(t.stageWeights.size());
        EXPECT_EQ(p.numStages, n);
        EXPECT_EQ(integration::GetNumIntegrationStages(t.method), n);
        EXPECT_EQ(Values(p.stageMatrix), t.stageMatrix);
        EXPECT_EQ(Values(p.stageWeights), t.stageWeights);
        EXPECT_EQ(Values(p.stageTimes), t.stageTimes);
        ASSERT_EQ(p.stageEndWeights.Rows(), n);
        for (int32_t j = 0; j < n; ++j) {
            // The expected numbers are written to about six digits, such as 1.09808 for DIRK23, so
            // exact equality is out of reach here.
            EXPECT_NEAR(p.stageEndWeights[j], t.endWeights[size_t(j)], 2e-5f) << j;
        }
        // The stored inverse is A's.
        for (int32_t i = 0; i < n; ++i) {
            // Row i of the matrix times column j of the inverse. An inverse stored transposed
            // would fail for the matrices with an entry below the diagonal.
            for (int32_t j = 0; j < n; ++j) {
                float sum = 0;
                for (int32_t k = 0; k < n; ++k) {
                    sum += p.stageMatrix(i, k) * p.stageMatrixInverse(k, j);
                }
                EXPECT_NEAR(sum, i == j ? 1.0f : 0.0f, 1e-6f);
            }
        }
    }
    // The decimals of the tables are exactly these floats.
    const TimeIntegratorParams bdf2 = integration::MakeTimeIntegratorParams(IntegrationMethod::BDF2);
    EXPECT_EQ(Values(bdf2.historyWeights), (std::vector<float>{1.3333334f, -0.33333334f}));
    EXPECT_EQ(bdf2.dtScale, 0.6666667f);
    const TimeIntegratorParams dirk22 = integration::MakeTimeIntegratorParams(IntegrationMethod::DIRK22);
    EXPECT_EQ(Values(dirk22.stageWeights), (std::vector<float>{0.70710677f, 0.29289323f}));
}

class UnsupportedMethodTest : public testing::LogCaptureTest {};

// The values 8 and -1 lie just outside the range 0 to 7 that IslandMethodTest walks through. With
// assertions recorded, both functions return after reporting: one with zero counts and no
// coefficients, the other with 0.
TEST_F(UnsupportedMethodTest, IsReportedAndGivesAnEmptyTable) {
    // Held by reference and taken before the calls, so the list shows the reports they make.
    const std::vector<testing::RecordedAssertion>& reports = testing::RecordAssertions();
    const TimeIntegratorParams p = integration::MakeTimeIntegratorParams(IntegrationMethod(8));
    EXPECT_EQ(integration::GetNumIntegrationStages(IntegrationMethod(-1)), 0);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].expression, "false");
    EXPECT_EQ(reports[0].message, "Time integration method (8) not supported.");
    EXPECT_EQ(reports[1].message, "Time integration method (-1) not supported.");
    EXPECT_EQ(p.numSteps, 0);
    EXPECT_EQ(p.numStages, 0);
    EXPECT_EQ(p.dtScale, 0.0f);
    EXPECT_EQ(p.historyWeights.Rows(), 0);
    EXPECT_EQ(p.stageMatrix.Size(), 0);
    EXPECT_EQ(p.stageEndWeights.Rows(), 0);
}

// Builds small islands in a registry and finds out which method the solver settles on. An actor's
// history is the length of prevSteps in its integration component; the entries themselves keep
// default contents.
class IslandMethodTest : public ::testing::Test {
protected:
    entt::entity Rigid(size_t levels) {
        const entt::entity e = reg.create();
        reg.emplace<TagRigidActor>(e);
        auto& vels = reg.emplace<CIntegrationRigidVels>(e);
        vels.prevSteps.resize(levels);
        return e;
    }
    // Recovers the method from the returned coefficients. The BDF methods share the stage matrix
    // {1} with backward Euler, so numSteps and the history weights tell those apart; the one-step
    // methods differ in the stage matrix. No match gives -1, which none of the expectations
    // accepts.
    IntegrationMethod Effective(IntegrationMethod asked, const std::vector<entt::entity>& actors) {
        CIslandDescendants d;
        d.actors = actors;
        const TimeIntegratorParams p = solver::CreateIslandTimeIntegrationParams(reg, d, asked);
        for (int m = 0; m <= 7; ++m) {
            const TimeIntegratorParams q = integration::MakeTimeIntegratorParams(IntegrationMethod(m));
            if (q.numSteps == p.numSteps && Values(q.stageMatrix) == Values(p.stageMatrix) &&
                Values(q.historyWeights) == Values(p.historyWeights)) {
                return IntegrationMethod(m);
            }
        }
        return IntegrationMethod(-1);
    }
    entt::registry reg;
};

// A method of k steps needs k - 1 earlier states, so asking for BDF3 with 0, 1 or 2 entries yields
// BackwardEuler, BDF2 or BDF3. DIRK33 is a one-step method and passes through without history.
TEST_F(IslandMethodTest, MultistepMethodsWaitForHistory) {
    const entt::entity fresh = Rigid(0);
    const entt::entity one = Rigid(1);
    const entt::entity two = Rigid(2);
    EXPECT_EQ(Effective(IntegrationMethod::BDF3, {fresh}), IntegrationMethod::BackwardEuler);
    EXPECT_EQ(Effective(IntegrationMethod::BDF3, {one}), IntegrationMethod::BDF2);
    EXPECT_EQ(Effective(IntegrationMethod::BDF3, {two}), IntegrationMethod::BDF3);
    // The actor with the least history decides for the whole island: the smaller of 2 and 1 allows
    // BDF2, although the first actor alone could run BDF3.
    EXPECT_EQ(Effective(IntegrationMethod::BDF3, {two, one}), IntegrationMethod::BDF2);
    EXPECT_EQ(Effective(IntegrationMethod::BDF2, {fresh}), IntegrationMethod::BackwardEuler);
    EXPECT_EQ(Effective(IntegrationMethod::BDF2, {one}), IntegrationMethod::BDF2);
    EXPECT_EQ(Effective(IntegrationMethod::BDF3, {}), IntegrationMethod::BackwardEuler);
    EXPECT_EQ(Effective(IntegrationMethod::DIRK33, {fresh}), IntegrationMethod::DIRK33);

    // Static actors and kinds without history of their own count as full history.
    const entt::entity fixed = reg.create();
    // This actor also carries the rigid tag but has no CIntegrationRigidVels, so the static tag
    // must take precedence for BDF3 to remain possible.
    reg.emplace<TagStaticActor>(fixed);
    reg.emplace<TagRigidActor>(fixed);
    const entt::entity compound = reg.create();
    reg.emplace<TagCompoundActor>(compound);
    EXPECT_EQ(Effective(IntegrationMethod::BDF3, {fixed, compound}), IntegrationMethod::BDF3);
    const entt::entity soft = reg.create();
    reg.emplace<TagSoftActor>(soft);
    reg.emplace<CIntegrationDisplacementSlices>(soft).prevSteps.resize(1);
    EXPECT_EQ(Effective(IntegrationMethod::BDF2, {fixed, soft}), IntegrationMethod::BDF2);
    EXPECT_EQ(Effective(IntegrationMethod::BDF3, {fixed, soft}), IntegrationMethod::BDF2);
}

// Successive calls rewrite one state component, so each group of checks reads the outcome of the
// call before it, and the storage checks at the end depend on the lengths left by the last case of
// the loop.
TEST(SetTimeIntegratorStateTest, PublishesTheStage) {
    entt::registry reg;
    reg.ctx().emplace<CSceneTime>()._deltaSeconds = 0.01;
    const entt::entity actor = reg.create();
    // Stays bound for the whole test, as no other entity gets this component. The entity without
    // it comes first in actors, so it has to be skipped without ending the walk over the rest.
    CTimeIntegratorState& state = reg.emplace<CTimeIntegratorState>(actor);
    const entt::entity bare = reg.create();
    const std::vector<entt::entity> actors = {bare, actor};
    const float dt = float(0.01);

    const TimeIntegratorParams bdf2 = integration::MakeTimeIntegratorParams(IntegrationMethod::BDF2);
    solver::SetTimeIntegratorState(reg, actors, bdf2, 0);
    // The scale and the diagonal entry are multiplied before the step size. Float products depend
    // on grouping, so another order could miss the exact match.
    EXPECT_EQ(state.stageStepSize, (0.6666667f * 1.0f) * dt);
    EXPECT_EQ(state.stageIndex, 0);
    EXPECT_EQ(state.numSteps, 2);
    EXPECT_EQ(state.numStages, 1);
    EXPECT_EQ(Values(state.stepStartWeights), Values(bdf2.historyWeights));
    EXPECT_EQ(state.stageWeights.Rows(), 0);
    EXPECT_EQ(Values(state.finalWeights), Values(bdf2.stageEndWeights));
    EXPECT_FALSE(reg.all_of<CTimeIntegratorState>(bare));

    const TimeIntegratorParams half = integration::MakeTimeIntegratorParams(IntegrationMethod::SymplecticDIRK12);
    solver::SetTimeIntegratorState(reg, actors, half, 0);
    EXPECT_EQ(state.stageStepSize, 0.5f * dt);

    // Stage 1 of the two-stage methods and the last stage of DIRK33.
    struct Case {
        IntegrationMethod method;
        int32_t stage;
        // Weights of the earlier stages: the row's entries left of the diagonal times the inverse
        // of the leading block. DIRK22 at stage 1 gives 0.70710677 / 0.29289323 = 2.41421. DIRK33
        // at stage 2 is solved backwards: -0.6443633 / 0.43586653 = -1.47835, then (1.2084967 +
        // 1.47835 * 0.28206676) / 0.43586653 = 3.72933.
        std::vector<float> coefficients;
    };
    for (const Case& c : {Case{IntegrationMethod::DIRK22, 1, {2.41421f}}, Case{IntegrationMethod::DIRK23, 1, {-0.732051f}},
                          Case{IntegrationMethod::DIRK33, 1, {0.64714f}},
                          Case{IntegrationMethod::SymplecticDIRK22, 1, {2.0f}},
                          Case{IntegrationMethod::DIRK33, 2, {3.72933f, -1.47835f}}}) {
        SCOPED_TRACE(int(c.method));
        const TimeIntegratorParams p = integration::MakeTimeIntegratorParams(c.method);
        solver::SetTimeIntegratorState(reg, actors, p, c.stage);
        EXPECT_EQ(state.stageIndex, c.stage);
        EXPECT_EQ(state.stageStepSize, (p.dtScale * p.stageMatrix(c.stage, c.stage)) * dt);
        ASSERT_EQ(state.stageWeights.Rows(), int32_t(c.coefficients.size()));
        for (size_t j = 0; j < c.coefficients.size(); ++j) {
            EXPECT_NEAR(state.stageWeights[int64_t(j)], c.coefficients[j], 1e-4f);
        }
        EXPECT_EQ(state.finalWeights.Rows(), p.numStages);
    }

    // Same lengths keep the storage; a new length gets exactly that much.
    const TimeIntegratorParams dirk33 = integration::MakeTimeIntegratorParams(IntegrationMethod::DIRK33);
    // The loop ended with DIRK33 at stage 2, leaving three final weights and two stage weights.
    // Stage 1 keeps the first length and shrinks the second to one, so a single call covers both
    // storage rules.
    const float* finalStorage = state.finalWeights.Data();
    solver::SetTimeIntegratorState(reg, actors, dirk33, 1);
    EXPECT_EQ(state.finalWeights.Data(), finalStorage);
    EXPECT_EQ(state.stageWeights.Capacity(), 1);
    // A changed step size changes the step only, never a weight.
    reg.ctx().get<CSceneTime>()._deltaSeconds = 0.02;
    const std::vector<float> weights = Values(state.stageWeights);
    solver::SetTimeIntegratorState(reg, actors, dirk33, 1);
    EXPECT_EQ(Values(state.stageWeights), weights);
    EXPECT_EQ(state.stageStepSize, 0.43586653f * float(0.02));
}

} // namespace
} // namespace tarvo
