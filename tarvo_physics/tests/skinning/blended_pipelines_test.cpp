#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "utils/log_capture.h"

#include "actor/tarvo_discretization.h"
#include "skinning/tarvo_blended.h"

namespace tarvo {
namespace {

using Registry = entt::basic_registry<entt::entity>;
// The skinning transforms are not used here: one vertex on one bone.
const int kOneBone[] = {0};
const float kOneWeight[] = {1.0f};
template <TimeStep S> using Slice = CSkinnedDisplacement<S>;

constexpr int32_t kSkinNodes = 4;
constexpr int32_t kMemberNodes = 3;
constexpr int32_t kDofs = 5;

CArticulatedSkinningData& EmplaceSkinning(Registry& registry, entt::entity e, int32_t nodes) {
    auto& data = registry.emplace<CArticulatedSkinningData>(
        e, DSkinningTransform(SkinningWeightsByBone(Span<const int>(kOneBone), Span<const float>(kOneWeight), 1, 1)));
    data.positionsWrtDofs = articulated::JacobianMatrix(3 * nodes, kDofs);
    return data;
}

// Every value of an actor's three blended quantities (both displacement slices and the skin
// Jacobian) set to one number, so that each pipeline's result reads off directly.
void Fill(Registry& registry, entt::entity e, float value) {
    for (float* data : {registry.get<Slice<TimeStep::StageStart>>(e).Data(), registry.get<Slice<TimeStep::Current>>(e).Data()}) {
        const int32_t n = registry.get<Slice<TimeStep::Current>>(e).Size();
        std::fill(data, data + n, value);
    }
    auto& S = registry.get<CArticulatedSkinningData>(e).positionsWrtDofs;
    std::fill(S.Data(), S.Data() + int64_t(S.Rows()) * S.Cols(), value);
}

// One node's three values in both slices and its three Jacobian rows.
void SetNode(Registry& registry, entt::entity e, int32_t node, float value) {
    for (float* data : {registry.get<Slice<TimeStep::StageStart>>(e).Data(), registry.get<Slice<TimeStep::Current>>(e).Data()}) {
        std::fill(data + 3 * node, data + 3 * node + 3, value);
    }
    auto& S = registry.get<CArticulatedSkinningData>(e).positionsWrtDofs;
    std::fill(S.Data() + 3 * int64_t(node) * S.Cols(), S.Data() + 3 * int64_t(node + 1) * S.Cols(), value);
}

entt::entity MakeActor(Registry& registry, int32_t nodes, float value) {
    const entt::entity e = registry.create();
    registry.emplace<Slice<TimeStep::StageStart>>(e, 3 * nodes);
    registry.emplace<Slice<TimeStep::Current>>(e, 3 * nodes);
    EmplaceSkinning(registry, e, nodes);
    Fill(registry, e, value);
    return e;
}

// One member's map: skin node t takes source node sources[t] (-1 for none) with weights[t].
BlendingMap MapOf(const std::vector<int32_t>& sources, const std::vector<float>& weights) {
    std::vector<int32_t> indices;
    std::vector<float> pairs;
    for (size_t t = 0; t < sources.size(); ++t) {
        indices.insert(indices.end(), {0, sources[t] < 0 ? 0 : sources[t]});
        pairs.insert(pairs.end(), {0.0f, sources[t] < 0 ? 0.0f : weights[t]});
    }
    Error error;
    BlendingMap map = MakeBlendingMap(Span<const int32_t>(indices.data(), indices.size()),
                                      Span<const float>(pairs.data(), pairs.size()), kMemberNodes, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return map;
}

struct Pipeline {
    const char* name;
    std::function<void(Registry&, Span<const entt::entity>)> run;
    // The values the pipeline blends, three per node for the displacement (column `column` of
    // the Jacobian rows for the Jacobian pipeline).
    std::function<float(Registry&, entt::entity, int32_t node, int c)> read;
    bool allNodes;
};

template <TimeStep S> float ReadSlice(Registry& registry, entt::entity e, int32_t node, int c) {
    return registry.get<Slice<S>>(e).Data()[3 * node + c];
}

float ReadJacobian(Registry& registry, entt::entity e, int32_t node, int c) {
    const auto& S = registry.get<CArticulatedSkinningData>(e).positionsWrtDofs;
    // Row 3 node + c, last column: the scalar tail of a five-column row.
    return S.Data()[(3 * int64_t(node) + c) * S.Cols() + (S.Cols() - 1)];
}

const Pipeline kPipelines[] = {
    {"pre-stage", &blended::PreStagePipeline, &ReadSlice<TimeStep::StageStart>, false},
    {"derived state", &blended::UpdateDerivedStatePipeline, &ReadSlice<TimeStep::Current>, false},
    {"post last stage", &blended::PostLastStagePipeline, &ReadSlice<TimeStep::Current>, true},
    {"Jacobians", &blended::UpdateJacobiansPipeline, &ReadJacobian, false},
};

class BlendedPipelinesTest : public testing::LogCaptureTest {
protected:
    // The skin (own values 2) over the given members (values 4, 8, ...).
    entt::entity MakeSkin(std::vector<BlendingMap> maps) {
        const entt::entity skin = MakeActor(_registry, kSkinNodes, 2.0f);
        auto& composition = _registry.emplace<CBlendedComposition>(skin);
        for (size_t i = 0; i < maps.size(); ++i) {
            composition.memberEntities.push_back(MakeActor(_registry, kMemberNodes, 4.0f * float(1 << i)));
        }
        _registry.emplace<CBlendingData>(skin).maps = std::move(maps);
        return skin;
    }

    // The cases of one test share the registry, emptied before each.
    void ClearRegistry() { _registry.clear(); }

    Registry _registry;
};

// Every pipeline writes fma(w, member - own, own) at the blended nodes and nothing elsewhere: 1
// follows the member, 0.5 mixes, 1.5 extrapolates.
TEST_F(BlendedPipelinesTest, EachPipelineBlendsTheSkinNodesByTheirWeight) {
    for (const Pipeline& pipeline : kPipelines) {
        for (const auto& [w, expected] : {std::pair{1.0f, 4.0f}, std::pair{0.5f, 3.0f}, std::pair{1.5f, 5.0f}}) {
            ClearRegistry();
            // Skin node 1 takes member node 2, skin node 3 member node 0, both at w.
            const entt::entity skin = MakeSkin({MapOf({-1, 2, -1, 0}, {0.0f, w, 0.0f, w})});
            // Only the source nodes hold 4: a blend that read another member node would show 100.
            const entt::entity member = _registry.get<CBlendedComposition>(skin).memberEntities[0];
            Fill(_registry, member, 100.0f);
            SetNode(_registry, member, 0, 4.0f);
            SetNode(_registry, member, 2, 4.0f);
            const entt::entity actors[] = {skin};
            pipeline.run(_registry, Span<const entt::entity>(actors));
            for (int32_t node = 0; node < kSkinNodes; ++node) {
                for (int c = 0; c < 3; ++c) {
                    const float want = node == 1 || node == 3 ? expected : 2.0f;
                    EXPECT_EQ(pipeline.read(_registry, skin, node, c), want)
                        << pipeline.name << " w " << w << " node " << node << " c " << c;
                }
            }
        }
    }
}

// The whole Jacobian row is blended, the four-column body and the tail alike, and the source row
// is the member node's, not the skin node's.
TEST_F(BlendedPipelinesTest, TheJacobianBlendTakesEveryColumnOfTheSourceRows) {
    const entt::entity skin = MakeSkin({MapOf({-1, 2, -1, -1}, {0.0f, 0.5f, 0.0f, 0.0f})});
    const entt::entity member = _registry.get<CBlendedComposition>(skin).memberEntities[0];
    auto& Si = _registry.get<CArticulatedSkinningData>(member).positionsWrtDofs;
    for (int64_t k = 0; k < int64_t(Si.Rows()) * Si.Cols(); ++k) {
        Si.Data()[k] = float(k);
    }
    const entt::entity actors[] = {skin};
    blended::UpdateJacobiansPipeline(_registry, Span<const entt::entity>(actors));
    const auto& S = _registry.get<CArticulatedSkinningData>(skin).positionsWrtDofs;
    for (int r = 0; r < 3; ++r) {
        for (int j = 0; j < kDofs; ++j) {
            const float source = float((3 * 2 + r) * kDofs + j);
            EXPECT_FLOAT_EQ(S.Data()[(3 + r) * kDofs + j], 2.0f + 0.5f * (source - 2.0f)) << r << " " << j;
            EXPECT_EQ(S.Data()[r * kDofs + j], 2.0f) << r << " " << j;
        }
    }
}

// With active skin nodes the stage-time pipelines blend only the active blended nodes; after the
// last stage every blended node is blended.
TEST_F(BlendedPipelinesTest, AnInactiveBlendedNodeIsBlendedOnlyAfterTheLastStage) {
    for (const Pipeline& pipeline : kPipelines) {
        ClearRegistry();
        const entt::entity skin = MakeSkin({MapOf({-1, 2, -1, 0}, {0.0f, 1.0f, 0.0f, 1.0f})});
        // Skin nodes 3 and 0 are active; of the blended ones only 3 (member node 0).
        auto& active = _registry.emplace<CActiveUniqueNodes>(skin);
        active.nodes = DynamicArray<int32_t>{3, 0};
        _registry.emplace<CBlendedActiveNodes>(skin).nodesPerMember = {{0}};
        const entt::entity actors[] = {skin};
        pipeline.run(_registry, Span<const entt::entity>(actors));
        EXPECT_EQ(pipeline.read(_registry, skin, 3, 0), 4.0f) << pipeline.name;
        EXPECT_EQ(pipeline.read(_registry, skin, 1, 0), pipeline.allNodes ? 4.0f : 2.0f) << pipeline.name;
    }
}

// Two members on one skin node: the first blends into the skin, the second into that result
// (2 -> 3 -> 5.5 at w = 0.5 with member values 4 and 8; the other order would give 4.5).
TEST_F(BlendedPipelinesTest, TwoMembersOnOneNodeBlendInCompositionOrder) {
    for (const Pipeline& pipeline : kPipelines) {
        ClearRegistry();
        const entt::entity skin =
            MakeSkin({MapOf({-1, -1, 1, -1}, {0, 0, 0.5f, 0}), MapOf({-1, -1, 0, -1}, {0, 0, 0.5f, 0})});
        const entt::entity actors[] = {skin};
        pipeline.run(_registry, Span<const entt::entity>(actors));
        EXPECT_EQ(pipeline.read(_registry, skin, 2, 1), 5.5f) << pipeline.name;
    }
}

// An actor without a blending (made without a skin shape) is passed by, as is an empty member
// list; the other actors of the span are still blended.
TEST_F(BlendedPipelinesTest, ActorsWithoutBlendingArePassedBy) {
    for (const Pipeline& pipeline : kPipelines) {
        ClearRegistry();
        const entt::entity bare = MakeActor(_registry, kSkinNodes, 2.0f);
        _registry.emplace<CBlendedComposition>(bare).memberEntities.push_back(MakeActor(_registry, kMemberNodes, 4.0f));
        const entt::entity empty = MakeSkin({});
        const entt::entity skin = MakeSkin({MapOf({0, -1, -1, -1}, {1.0f, 0, 0, 0})});
        const entt::entity actors[] = {bare, empty, skin};
        pipeline.run(_registry, Span<const entt::entity>(actors));
        for (int32_t node = 0; node < kSkinNodes; ++node) {
            EXPECT_EQ(pipeline.read(_registry, bare, node, 0), 2.0f) << pipeline.name;
            EXPECT_EQ(pipeline.read(_registry, empty, node, 0), 2.0f) << pipeline.name;
        }
        EXPECT_EQ(pipeline.read(_registry, skin, 0, 0), 4.0f) << pipeline.name;
    }
}

} // namespace
} // namespace tarvo
