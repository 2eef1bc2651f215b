/*
 * Checks that assembling an island with its member lookups bound beforehand gives, bit for bit,
 * the blocks of an assembly that looks each member up. The fixture's helper gathers the island's
 * solution, runs the assembly pipeline once, bound or not, and copies the residual blocks and the
 * optional derivative into one comparable record. The test steps a scene twice, prepares the
 * backward pass from the two captured states, and compares both ways for each body and gradient
 * target. Both runs share the registry, so the helper overwrites the actors' residuals before
 * assembling.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "testing/differentiable_fixtures.h"

#include "differentiable/tarvo_back_propagation.h"
#include "step/tarvo_island.h"
#include "step/tarvo_island_assembly.h"
#include "step/tarvo_island_solution.h"
#include "step/tarvo_island_step_bindings.h"

namespace tarvo {
namespace {

constexpr double kStep = 0.01;

// What an assembly left in the problem: every block's offset and values, as bits.
struct Assembled {
    std::vector<int32_t> offsets;
    std::vector<float> values;
    bool operator==(const Assembled& other) const {
        // The bytes are compared because float equality would accept 0.0 against -0.0 and reject a
        // NaN against the same NaN. The sizes are checked first, so memcmp never reads past the
        // shorter array.
        return offsets == other.offsets && values.size() == other.values.size() &&
               std::memcmp(values.data(), other.values.data(), values.size() * sizeof(float)) == 0;
    }
};

class IslandAssemblyBindingsTest : public testing::DifferentiableSceneTest {
protected:
    // Assembles the island at the prepared state with the request, bound or looking members up.
    Assembled Assemble(entt::entity island, const AssemblyParams& request, bool bind) {
        const CIslandDofInfo& dofs = Reg().get<CIslandDofInfo>(island);
        const CIslandDescendants& descendants = Reg().get<CIslandDescendants>(island);
        Matrix<float, -1, 1> solution(dofs.solutionSize);
        solution.SetZero();
        solver::GetSolutions(solution.View(), Reg(), Span<const entt::entity>(descendants.actors), 0);
        SnleProblem<float> problem(dofs.dofsSize, dofs.solutionSize, SnleProblemFunctions<float>{});
        problem.SetSolution(solution.ConstView(), false);
        // What the last assembly left must not pass for this one's work.
        for (const entt::entity actor : descendants.actors) {
            if (auto* snle = Reg().try_get<CActorSnle>(actor)) {
                // NaN makes a block that only one of the two runs fills differ in its bits.
                // Without it, a bound run that skipped a block would still show the numbers of the
                // unbound run before it.
                for (Matrix<float, -1, 1>* r : {&snle->fullResidual, &snle->reducedResidual}) {
                    std::fill(r->Data(), r->Data() + r->Rows(), std::numeric_limits<float>::quiet_NaN());
                }
            }
        }
        // Declared before the scope and so destroyed after it, since the registry hands out this
        // object's address while the scope lives. It is filled in both modes; only the scope
        // decides whether the assembly finds it.
        solver::IslandAssemblyBindings bound;
        solver::BindIslandAssembly(Reg(), descendants, bound);
        std::optional<solver::ScopedIslandAssemblyBindings> scope;
        if (bind) {
            scope.emplace(Reg(), island, bound);
            EXPECT_EQ(solver::BoundAssemblyOf(Reg(), island), &bound);
        } else {
            EXPECT_EQ(solver::BoundAssemblyOf(Reg(), island), nullptr);
        }
        solver::AssembleIslandPipeline(Reg(), island, request, problem);
        Assembled out;
        for (const auto& entry : problem.actorResiduals) {
            out.offsets.push_back(entry.offset);
            const auto& r = entry.residual.get();
            out.values.insert(out.values.end(), r.Data(), r.Data() + r.Rows());
        }
        for (const auto& entry : problem.interactionResiduals) {
            out.offsets.push_back(entry.offset);
            const auto& r = entry.residual.get();
            out.values.insert(out.values.end(), r.Data(), r.Data() + r.Rows());
        }
        // The derivative's entries follow the residual floats in the same list, so one comparison
        // covers both.
        if (request.assembleDResidual) {
            const Matrix<float, -1, -1> d = differentiable::DensifyDResidual(problem.GetDResidual(), dofs.dofsSize);
            out.values.insert(out.values.end(), d.Data(), d.Data() + d.Rows() * d.Cols());
        }
        return out;
    }
};

// The backward pass binds its members' lookups once for all its products' assemblies: bound, an
// assembly forms exactly the blocks it forms looking each member up, for every target it asks,
// also where it skips the contact work.
TEST_F(IslandAssemblyBindingsTest, BoundLookUpsAssembleTheBlocksOfTheUnboundOnes) {
    Actor* cube = Cube(TransformRT{{0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.5f}});
    Actor* robot = TwoLinkRobot();
    MakeDifferentiable();
    Error error;
    // The capture between the two steps is the start of the second step and the later one its end;
    // the preparation takes the end first.
    _scene->Step(kStep);
    const StateHandle before = _scene->CaptureState(error);
    _scene->Step(kStep);
    const StateHandle after = _scene->CaptureState(error);
    diffsim::PrepareBackPropagate(_scene, after, before, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    struct Case {
        const char* name;
        GradTarget target;
        bool derivative;
    };
    const Case cases[] = {
        {"residual and derivative", GradTarget::CurrentState, true},
        {"start state", GradTarget::PreviousState, false},
        {"derived state", GradTarget::DerivedState, false},
    };
    // The robot has nothing near it to collide with: its bound assemblies skip the contact work.
    const struct {
        const char* name;
        Actor* actor;
        bool noContactWork;
    } bodies[] = {{"resting cube", cube, false}, {"robot", robot, true}};
    for (const auto& body : bodies) {
        const entt::entity island = Reg().get<CIslandMemberInfo>(E(body.actor)).island;
        solver::IslandAssemblyBindings bound;
        solver::BindIslandAssembly(Reg(), Reg().get<CIslandDescendants>(island), bound);
        // Checked before the comparisons, so that the robot's are known to cover skipped contact
        // work and the cube's the full work.
        EXPECT_EQ(bound.noContactWork, body.noContactWork) << body.name;
        for (const Case& c : cases) {
            AssemblyParams request;
            request.assembleObjective = false;
            request.assembleResidual = true;
            request.assembleDResidual = c.derivative;
            request.projectPsd = true;
            request.saturationHessian = SaturationHessianParams{true, false, true};
            request.gradTarget = c.target;
            const Assembled unbound = Assemble(island, request, false);
            // Two empty records would compare equal, so the comparison says something only if the
            // unbound run formed values.
            ASSERT_FALSE(unbound.values.empty()) << c.name;
            EXPECT_TRUE(Assemble(island, request, true) == unbound) << body.name << ", " << c.name;
        }
    }
}

} // namespace
} // namespace tarvo
