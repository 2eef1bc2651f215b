// The rod's body pass evaluates each stencil once per point: a request at a point already
// evaluated (the Hessian alone after the residual) takes the stored terms, a point where some
// nodes moved evaluates only the batches holding a stencil of theirs, and what is taken equals
// what a fresh evaluation gives, bit for bit. The pass writes its outputs over, uncleared.

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_rod_params.h"
#include "tarvo_physics/tarvo_scene.h"

#include "rod/tarvo_rod.h"
#include "rod/tarvo_rod_actor.h"
#include "scene/tarvo_scene_impl.h"
#include "system/tarvo_snle.h"
#include "testing/context_fixtures.h"
#include "testing/rod_fixtures.h"

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;
using Registry = entt::basic_registry<entt::entity>;

// The 51-node rod of the drape benchmark, 5 cm over a 0.2 m box, some steps into its fall onto
// the box, on the calling thread alone.
struct DrapedRod {
    testing::ContextPtr context{CreateContext(0)};
    Scene* scene = nullptr;
    entt::entity rod{};

    DrapedRod() {
        scene = testing::SceneOverBox(context.get(), "rod", {-0.1f, -0.5f, 0.0f}, {0.2f, 1.0f, 1.0f});
        std::vector<Vec3> line;
        for (int i = 0; i < 51; ++i) {
            line.push_back({-0.5f + float(i) / 50.0f, 0.0f, 1.05f});
        }
        Error error;
        Actor* actor = experimental::CreateRodActor(scene, testing::DrapeRod(context.get(), line, error), error);
        EXPECT_NE(actor, nullptr) << error.GetMessage();
        rod = static_cast<entt::entity>(actor->GetHandle().GetEntityValue());
        for (int k = 0; k < 60; ++k) {
            scene->Step(0.005);
        }
    }

    Registry& Reg() { return static_cast<SceneImpl*>(scene)->GetRegistry(); }
    rod::CRodStencilResults& Results() { return Reg().get<rod::CRodStencilResults>(rod); }
    CActorSnle& Snle() { return Reg().get<CActorSnle>(rod); }
    std::vector<float>& Displacements() {
        auto& d = Reg().get<CRodPose<TimeStep::Current>>(rod).value.displacements;
        view.assign(d.Data(), d.Data() + d.Rows());
        return view;
    }
    void SetDisplacements(const std::vector<float>& values) {
        auto& d = Reg().get<CRodPose<TimeStep::Current>>(rod).value.displacements;
        std::copy(values.begin(), values.end(), d.Data());
    }

    void Assemble(bool residual, bool derivative) {
        AssemblyParams params;
        params.assembleObjective = residual;
        params.assembleResidual = residual;
        params.assembleDResidual = derivative;
        params.projectPsd = true;
        rod::AssembleBody(params, Reg(), rod);
    }
    std::vector<float> Residual() {
        const auto& r = Snle().fullResidual;
        return std::vector<float>(r.Data(), r.Data() + r.Rows());
    }
    std::vector<float> Hessian() {
        const auto& h = std::get<1>(Snle().fullDResidual);
        return std::vector<float>(h._v.begin(), h._v.end());
    }
    // Forgets every stored term: the next pass evaluates each stencil afresh.
    void Forget() { std::fill(Results().current.begin(), Results().current.end(), uint8_t(0)); }

    std::vector<float> view;
};

std::vector<uint32_t> Evaluations(DrapedRod& rod) { return rod.Results().evaluations; }

bool BitEqual(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(RodStencilResults, EachTermAtOnePointIsEvaluatedOnceWhenFirstAsked) {
    DrapedRod rod;
    rod.Forget();
    const std::vector<uint32_t> before = Evaluations(rod);
    // One stencil a node: the last two repeat the end node.
    ASSERT_EQ(before.size(), 51u);

    // The residual alone, then the Hessian it left out, then both: nothing evaluated twice.
    rod.Assemble(true, false);
    const std::vector<uint32_t> afterResidual = Evaluations(rod);
    rod.Assemble(false, true);
    const std::vector<uint32_t> afterHessian = Evaluations(rod);
    rod.Assemble(true, true);
    for (size_t e = 0; e < before.size(); ++e) {
        EXPECT_EQ(afterResidual[e], before[e] + 1) << "stencil " << e;
        EXPECT_EQ(afterHessian[e], afterResidual[e] + 1) << "stencil " << e;
        EXPECT_EQ(Evaluations(rod)[e], afterHessian[e]) << "stencil " << e;
    }
    const double energy = rod.Snle().objective;
    const std::vector<float> residual = rod.Residual();
    const std::vector<float> hessian = rod.Hessian();

    // A fresh evaluation of every stencil gives the same terms, bit for bit.
    rod.Forget();
    rod.Assemble(true, true);
    for (size_t e = 0; e < before.size(); ++e) {
        EXPECT_EQ(Evaluations(rod)[e], afterHessian[e] + 1) << "stencil " << e;
    }
    EXPECT_EQ(std::memcmp(&energy, &rod.Snle().objective, sizeof(double)), 0);
    EXPECT_TRUE(BitEqual(residual, rod.Residual()));
    EXPECT_TRUE(BitEqual(hessian, rod.Hessian()));
}

TEST(RodStencilResults, APointWhereOneNodeMovedEvaluatesOnlyTheBatchesOfItsStencils) {
    DrapedRod rod;
    rod.Assemble(true, true);
    const std::vector<float> start = rod.Displacements();

    // Node 20 moves (its three stencils, 18 to 20, lie in the batch of stencils 16 to 23), then
    // node 0 and its twist (stencil 0 only).
    struct Move {
        int node;
        int firstStencil, lastStencil;
        int firstBatchStencil, lastBatchStencil;
        bool twist;
    };
    const Move moves[] = {{20, 18, 20, 16, 23, false}, {0, 0, 0, 0, 7, true}};
    for (const Move& move : moves) {
        SCOPED_TRACE(move.node);
        rod.SetDisplacements(start);
        rod.Assemble(true, true);
        const std::vector<uint32_t> before = Evaluations(rod);
        std::vector<float> moved = start;
        moved[size_t(4 * move.node + (move.twist ? 3 : 2))] += 1e-3f;
        rod.SetDisplacements(moved);
        rod.Assemble(true, true);
        const std::vector<uint32_t> after = Evaluations(rod);
        for (int e = 0; e < int(before.size()); ++e) {
            const bool touches = e >= move.firstStencil && e <= move.lastStencil;
            const bool inBatch = e >= move.firstBatchStencil && e <= move.lastBatchStencil;
            if (touches) {
                EXPECT_EQ(after[size_t(e)], before[size_t(e)] + 1) << "stencil " << e;
            } else if (!inBatch) {
                EXPECT_EQ(after[size_t(e)], before[size_t(e)]) << "stencil " << e;
            }
        }
        const std::vector<float> residual = rod.Residual();
        const std::vector<float> hessian = rod.Hessian();
        rod.Forget();
        rod.Assemble(true, true);
        EXPECT_TRUE(BitEqual(residual, rod.Residual()));
        EXPECT_TRUE(BitEqual(hessian, rod.Hessian()));
    }
}

TEST(RodStencilResults, AnotherMaterialFlagOrStageEvaluatesAgain) {
    DrapedRod rod;
    rod.Assemble(true, true);
    const std::vector<uint32_t> before = Evaluations(rod);
    // The same point asked without the PSD projection: a stretching Hessian of another form. The
    // residual alone does not depend on it.
    AssemblyParams unprojected;
    unprojected.assembleResidual = true;
    rod::AssembleBody(unprojected, rod.Reg(), rod.rod);
    EXPECT_EQ(Evaluations(rod), before);
    unprojected.assembleDResidual = true;
    rod::AssembleBody(unprojected, rod.Reg(), rod.rod);
    const std::vector<uint32_t> afterSettings = Evaluations(rod);
    for (size_t e = 0; e < before.size(); ++e) {
        EXPECT_EQ(afterSettings[e], before[e] + 1) << "stencil " << e;
    }
    // Another material evaluates every stencil again.
    rod.Reg().get<CRodMaterialParams>(rod.rod).value.axialStiffness *= 2.0f;
    rod.Assemble(true, false);
    for (size_t e = 0; e < before.size(); ++e) {
        EXPECT_EQ(Evaluations(rod)[e], afterSettings[e] + 1) << "stencil " << e;
    }
    // A step begins a stage from another start: its first pass evaluates every stencil.
    rod.scene->Step(0.005);
    rod.Assemble(true, true);
    const std::vector<uint32_t> afterStep = Evaluations(rod);
    rod.Assemble(true, true);
    for (size_t e = 0; e < before.size(); ++e) {
        EXPECT_GT(afterStep[e], afterSettings[e] + 1) << "stencil " << e;
        EXPECT_EQ(Evaluations(rod)[e], afterStep[e]) << "stencil " << e;
    }
}

TEST(RodStencilResults, ThePassWritesItsOutputsOverWithoutClearingThem) {
    DrapedRod rod;
    rod.Assemble(true, true);
    const std::vector<float> residual = rod.Residual();
    const std::vector<float> hessian = rod.Hessian();
    // Whatever the block held before: every entry is written.
    auto& r = rod.Snle().fullResidual;
    std::fill(r.Data(), r.Data() + r.Rows(), std::numeric_limits<float>::quiet_NaN());
    auto& h = std::get<1>(rod.Snle().fullDResidual);
    std::fill(h._v.begin(), h._v.end(), 123.0f);
    rod.Forget();
    rod.Assemble(true, true);
    EXPECT_TRUE(BitEqual(residual, rod.Residual()));
    EXPECT_TRUE(BitEqual(hessian, rod.Hessian()));
}

} // namespace
} // namespace tarvo
