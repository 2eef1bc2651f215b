// How often the element passes of the draped rod, the draped cloth and the landing soft cube
// evaluate each element: one Newton iteration (a line-search trial, then the residual and Hessian
// where it is accepted) evaluates every element once; a trial where one node moved evaluates only
// the batches holding an element of that node; no energy or residual term (nor the rod's Hessian)
// is evaluated twice at one point by the passes that keep them, while the cloth's and the cube's
// passes with the Hessian evaluate every term and leave the kept ones (and their counts) alone;
// each body evaluates only the terms asked for; another material or stage evaluates everything
// again; and what a pass takes from its stored terms equals a fresh evaluation, bit for bit.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_actor_params.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_rod_params.h"
#include "tarvo_physics/tarvo_scene.h"
#include "tarvo_physics/tarvo_shell_params.h"

#include "rod/tarvo_rod.h"
#include "rod/tarvo_rod_actor.h"
#include "scene/tarvo_scene_impl.h"
#include "shell/shell_sheets.h"
#include "shell/tarvo_shell_assembly.h"
#include "soft/tarvo_soft_assembly.h"
#include "system/tarvo_snle.h"
#include "testing/context_fixtures.h"
#include "testing/rod_fixtures.h"
#include "testing/soft_meshes.h"

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;
using Registry = entt::basic_registry<entt::entity>;

// One body in its scene, some steps into its motion, on the calling thread alone, with what the
// checks read of it: its element evaluation counters, its values (and the value entries of each
// element), its assembly pass and its outputs.
struct Body {
    testing::ContextPtr context{CreateContext(0)};
    Scene* scene = nullptr;
    entt::entity entity{};
    std::function<std::vector<uint32_t>&()> evaluations;
    std::function<void()> forget;
    std::function<float*()> values;
    std::function<void(const AssemblyParams&)> assemble;
    // Per element, the value entries it reads.
    std::vector<std::vector<int>> elementValues;
    // Per element, the elements of the batch it was last evaluated in.
    std::function<std::vector<int>(int)> batchOf;

    Registry& Reg() { return static_cast<SceneImpl*>(scene)->GetRegistry(); }
    CActorSnle& Snle() { return Reg().get<CActorSnle>(entity); }

    void Assemble(bool energy, bool residual, bool derivative) {
        AssemblyParams params;
        params.assembleObjective = energy;
        params.assembleResidual = residual;
        params.assembleDResidual = derivative;
        params.projectPsd = true;
        assemble(params);
    }
    std::vector<float> Residual() {
        const auto& r = Snle().fullResidual;
        return std::vector<float>(r.Data(), r.Data() + r.Rows());
    }
    std::vector<float> Hessian() {
        return std::visit(
            [](const auto& m) -> std::vector<float> {
                using M = std::decay_t<decltype(m)>;
                if constexpr (std::is_same_v<M, OwningBlockSparseMatrix<3>> ||
                              std::is_same_v<M, OwningBlockSparseMatrix<4>>) {
                    return std::vector<float>(m._v.begin(), m._v.end());
                } else {
                    return {};
                }
            },
            Snle().fullDResidual);
    }
};

entt::entity EntityOf(Actor* actor) { return static_cast<entt::entity>(actor->GetHandle().GetEntityValue()); }

// The rod's batches name their elements stencils.
const NdArray<int, 8>& ElementsOf(const rod::CRodStencilResults::Batch& batch) { return batch.stencils; }
template <typename Batch> const NdArray<int, 8>& ElementsOf(const Batch& batch) { return batch.elements; }

template <typename Results> std::function<std::vector<int>(int)> BatchesOf(Results* results) {
    return [results](int e) {
        for (size_t first = 0; first < results->batches.size(); ++first) {
            const auto& batch = results->batches[first];
            if (batch == nullptr) {
                continue;
            }
            const NdArray<int, 8>& lanes = ElementsOf(*batch);
            std::vector<int> elements(lanes.begin(), lanes.end());
            for (const int member : elements) {
                if (member == e) {
                    return elements;
                }
            }
        }
        return std::vector<int>{};
    };
}

// The element value entries of a global index list of k entries per element.
std::vector<std::vector<int>> ValueEntries(Span<const int> indices, int k) {
    std::vector<std::vector<int>> entries(indices.size() / size_t(k));
    for (size_t e = 0; e < entries.size(); ++e) {
        entries[e].assign(indices.begin() + ptrdiff_t(e) * k, indices.begin() + ptrdiff_t(e + 1) * k);
    }
    return entries;
}

Span<const int> IndicesOf(const CLocal2GlobalMap& map) {
    return map.value.HasPaddedIndices() ? map.value.GetPaddedGlobalIndices() : map.value.GetGlobalIndices();
}

// The 51-node rod of the drape benchmark, 60 steps into its fall onto a 0.2 m box.
void MakeDrapedRod(Body& body) {
    body.scene = testing::SceneOverBox(body.context.get(), "rod", {-0.1f, -0.5f, 0.0f}, {0.2f, 1.0f, 1.0f});
    std::vector<Vec3> line;
    for (int i = 0; i < 51; ++i) {
        line.push_back({-0.5f + float(i) / 50.0f, 0.0f, 1.05f});
    }
    Error error;
    Actor* actor = experimental::CreateRodActor(body.scene, testing::DrapeRod(body.context.get(), line, error), error);
    ASSERT_NE(actor, nullptr) << error.GetMessage();
    body.entity = EntityOf(actor);
    for (int k = 0; k < 60; ++k) {
        body.scene->Step(0.005);
    }
    auto* results = &body.Reg().get<rod::CRodStencilResults>(body.entity);
    body.evaluations = [results]() -> std::vector<uint32_t>& { return results->evaluations; };
    body.forget = [results] { std::fill(results->current.begin(), results->current.end(), uint8_t(0)); };
    body.values = [&body] {
        return body.Reg().get<CRodPose<TimeStep::Current>>(body.entity).value.displacements.Data();
    };
    body.assemble = [&body](const AssemblyParams& params) { rod::AssembleBody(params, body.Reg(), body.entity); };
    body.elementValues = ValueEntries(IndicesOf(body.Reg().get<CLocal2GlobalMap>(body.entity)), 12);
    body.batchOf = BatchesOf(results);
}

// The 41 x 41 cloth of the shell drape, 40 steps into its fall onto a 0.5 m box.
void MakeDrapedCloth(Body& body) {
    body.scene = testing::SceneOverBox(body.context.get(), "cloth", {-0.25f, -0.25f, 0.0f}, {0.5f, 0.5f, 0.5f});
    Error error;
    const testing::SquareSheet sheet = testing::MakeSquareSheet(41, 1.0f, 0.6f);
    Actor* actor =
        experimental::CreateShellActor(body.scene, testing::DrapeSheetParams(body.context.get(), sheet, error), error);
    ASSERT_NE(actor, nullptr) << error.GetMessage();
    body.entity = EntityOf(actor);
    for (int k = 0; k < 40; ++k) {
        body.scene->Step(1.0 / 240.0);
    }
    auto* results = &body.Reg().get<shell::CShellElementResults>(body.entity).results;
    body.evaluations = [results]() -> std::vector<uint32_t>& { return results->evaluations; };
    body.forget = [results] { results->Invalidate(); };
    body.values = [&body] { return body.Reg().get<shell::ShellDisplacement>(body.entity).Data(); };
    body.assemble = [&body](const AssemblyParams& params) { shell::AssembleBody(params, body.Reg(), body.entity); };
    body.elementValues = ValueEntries(IndicesOf(body.Reg().get<CLocal2GlobalMap>(body.entity)), 18);
    body.batchOf = BatchesOf(results);
}

// The peers' 5000-tetrahedron cube dropped from 0.25 m onto the ground, 40 steps into its fall.
void MakeSoftCube(Body& body) {
    body.scene = body.context->CreateScene("cube");
    body.scene->SetGravity({0.0f, 0.0f, -9.81f});
    Error error;
    RigidActorParams floor;
    floor.isStatic = true;
    floor.shape = body.context->CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, error);
    body.scene->CreateRigidActor(floor, error);
    const testing::TetMesh mesh = testing::PeerCube(10);
    SoftActorParams params;
    params.shape = body.context->CreateTetMeshShape(mesh.coordinates, mesh.connectivity, error);
    params.material.neoHookean.youngsModulus = 1e5f;
    params.material.neoHookean.poissonRatio = 0.3f;
    params.material.density = 1000.0f;
    params.boundaryElementType = ActorBoundaryElementType::P1Q3;
    Actor* actor = experimental::CreateSoftActor(body.scene, params, {}, error);
    ASSERT_NE(actor, nullptr) << error.GetMessage();
    body.entity = EntityOf(actor);
    for (int k = 0; k < 40; ++k) {
        body.scene->Step(1.0 / 240.0);
    }
    auto* results = &body.Reg().get<soft::CSoftElementResults>(body.entity).results;
    body.evaluations = [results]() -> std::vector<uint32_t>& { return results->evaluations; };
    body.forget = [results] { results->Invalidate(); };
    body.values = [&body] { return body.Reg().get<soft::SoftDisplacement>(body.entity).Data(); };
    body.assemble = [&body](const AssemblyParams& params) { soft::AssembleBody(params, body.Reg(), body.entity); };
    body.elementValues = ValueEntries(IndicesOf(body.Reg().get<CLocal2GlobalMap>(body.entity)), 12);
    body.batchOf = BatchesOf(results);
}

struct Case {
    const char* name;
    void (*make)(Body&);
    int numElements;
    // A value entry to move, and by how much.
    int entry;
    float delta;
    // Whether a pass with the Hessian leaves the stored terms alone: the rod keeps its stencils'
    // Hessians, the cloth and the cube keep only the energies and residuals of their other passes.
    bool hessianPassesAside;
};

const Case kCases[] = {
    {"draped rod", MakeDrapedRod, 51, 4 * 20 + 2, 1e-3f, false},
    {"draped cloth", MakeDrapedCloth, 3200, 3 * 860 + 2, 1e-3f, true},
    {"soft cube", MakeSoftCube, 5000, 3 * 600 + 1, 1e-4f, true},
};

bool BitEqual(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The energy, residual and Hessian the body's block holds (taken from stored terms) are what a
// fresh evaluation of every element gives, bit for bit.
void ExpectAFreshEvaluationGivesTheSame(Body& body) {
    const double energy = body.Snle().objective;
    const std::vector<float> residual = body.Residual();
    const std::vector<float> hessian = body.Hessian();
    body.forget();
    body.Assemble(true, true, true);
    EXPECT_EQ(std::memcmp(&energy, &body.Snle().objective, sizeof(double)), 0);
    EXPECT_TRUE(BitEqual(residual, body.Residual()));
    EXPECT_TRUE(BitEqual(hessian, body.Hessian()));
}

std::vector<uint32_t> Added(const std::vector<uint32_t>& after, const std::vector<uint32_t>& before) {
    std::vector<uint32_t> added(after.size());
    for (size_t e = 0; e < after.size(); ++e) {
        added[e] = after[e] - before[e];
    }
    return added;
}

TEST(ElementEvaluations, OneNewtonIterationEvaluatesEachElementOnce) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Body body;
        c.make(body);
        ASSERT_EQ(int(body.evaluations().size()), c.numElements);
        const std::vector<uint32_t> once(size_t(c.numElements), 1u);
        const std::vector<uint32_t> none(size_t(c.numElements), 0u);
        float* values = body.values();
        const size_t count = body.Residual().size();

        // The iterate's residual, then its Hessian alone: each term when it is asked (a residual
        // is often the last thing asked at a point), and not again the energy and residual held.
        body.forget();
        std::vector<uint32_t> before = body.evaluations();
        body.Assemble(true, true, false);
        EXPECT_EQ(Added(body.evaluations(), before), once);
        before = body.evaluations();
        body.Assemble(false, false, true);
        EXPECT_EQ(Added(body.evaluations(), before), c.hessianPassesAside ? none : once);
        before = body.evaluations();
        body.Assemble(true, true, true);
        EXPECT_EQ(Added(body.evaluations(), before), none);
        ExpectAFreshEvaluationGivesTheSame(body);

        // The iteration: a trial where every node moved, assembled as the line search does (the
        // energy and residual with the Hessian), then the residual and Hessian where it is
        // accepted.
        for (size_t i = 0; i < count; ++i) {
            values[i] += 1e-5f * float(1 + i % 3);
        }
        before = body.evaluations();
        body.Assemble(true, true, true);
        EXPECT_EQ(Added(body.evaluations(), before), c.hessianPassesAside ? none : once);
        before = body.evaluations();
        body.Assemble(true, true, false);
        body.Assemble(false, false, true);
        EXPECT_EQ(Added(body.evaluations(), before), c.hessianPassesAside ? once : none);
        ExpectAFreshEvaluationGivesTheSame(body);
    }
}

TEST(ElementEvaluations, ATrialWhereOneNodeMovedEvaluatesOnlyTheBatchesOfItsElements) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Body body;
        c.make(body);
        body.Assemble(true, true, false);
        body.Assemble(false, false, true);
        const std::vector<uint32_t> before = body.evaluations();
        body.values()[c.entry] += c.delta;
        // Assembled as the line search assembles its trials; for the cloth and the cube, whose
        // passes with the Hessian leave the stored terms aside, the residual alone.
        body.Assemble(true, true, !c.hessianPassesAside);
        const std::vector<uint32_t> added = Added(body.evaluations(), before);

        // The elements that read the moved entry, and every element batched with one of them.
        std::set<int> touching;
        std::set<int> batched;
        const int node = c.entry - c.entry % (c.numElements == 51 ? 4 : 3);
        for (int e = 0; e < c.numElements; ++e) {
            for (const int v : body.elementValues[size_t(e)]) {
                if (v == node) {
                    touching.insert(e);
                    for (const int member : body.batchOf(e)) {
                        batched.insert(member);
                    }
                }
            }
        }
        ASSERT_FALSE(touching.empty());
        EXPECT_LT(batched.size(), size_t(c.numElements) / 4);
        for (int e = 0; e < c.numElements; ++e) {
            if (touching.count(e) != 0) {
                EXPECT_EQ(added[size_t(e)], 1u) << "element " << e;
            } else if (batched.count(e) == 0) {
                EXPECT_EQ(added[size_t(e)], 0u) << "element " << e;
            }
        }
        // The residual where the trial is accepted evaluates nothing more, nor the rod's Hessian.
        const std::vector<uint32_t> afterTrial = body.evaluations();
        body.Assemble(true, true, false);
        EXPECT_EQ(body.evaluations(), afterTrial);
        body.Assemble(false, false, true);
        EXPECT_EQ(body.evaluations(), afterTrial);
        ExpectAFreshEvaluationGivesTheSame(body);
    }
}

TEST(ElementEvaluations, AnotherMaterialOrStageEvaluatesEveryElementAgain) {
    Body body;
    MakeSoftCube(body);
    body.Assemble(true, true, true);
    const std::vector<uint32_t> before = body.evaluations();
    const std::vector<uint32_t> once(before.size(), 1u);
    // The same point with the Hessian, projected or not: the stored terms are left aside.
    body.Assemble(true, true, true);
    EXPECT_EQ(body.evaluations(), before);
    AssemblyParams unprojected;
    unprojected.assembleDResidual = true;
    body.assemble(unprojected);
    EXPECT_EQ(body.evaluations(), before);

    // Another stiffness: every element.
    std::vector<uint32_t> now = body.evaluations();
    auto& material = body.Reg().get<CSoftMaterialParams>(body.entity);
    auto* lame = std::get_if<materials::PerElementLameParams>(&material.perElement);
    ASSERT_NE(lame, nullptr);
    ASSERT_FALSE(lame->mu.empty());
    lame->mu[0] *= 2.0f;
    body.Assemble(true, true, false);
    EXPECT_EQ(Added(body.evaluations(), now), once);

    // A stage that starts elsewhere: every element, at the same values.
    lame->mu[0] *= 0.5f;
    body.Assemble(true, true, false);
    now = body.evaluations();
    auto& stageStart = body.Reg().get<soft::SoftDisplacementStageStart>(body.entity);
    stageStart.Data()[0] += 1e-4f;
    body.Assemble(true, true, false);
    EXPECT_EQ(Added(body.evaluations(), now), once);
    // And a whole step: its stages' residual passes evaluate every element again.
    now = body.evaluations();
    body.scene->Step(1.0 / 240.0);
    body.Assemble(true, true, false);
    for (size_t e = 0; e < now.size(); ++e) {
        EXPECT_GT(body.evaluations()[e], now[e]) << "element " << e;
    }
}

} // namespace
} // namespace tarvo
