#include "tarvo_solve.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "tarvo_core/linear_algebra/gemm.h"

#include "tarvo_common_components.h"
#include "tarvo_scene_components.h"

namespace tarvo::solver {
namespace {

// Earlier time levels kept by actors that keep none of their own (static actors, compounds): as
// many as the longest method uses, so that they never lower an island's order.
constexpr int64_t kFullHistory = 3;

template <typename Bundle> int64_t HistoryOf(const entt::basic_registry<entt::entity>& registry, entt::entity actor) {
    const auto* bundle = registry.try_get<Bundle>(actor);
    return bundle == nullptr ? 0 : int64_t(bundle->prevSteps.size());
}

int64_t StoredLevels(const entt::basic_registry<entt::entity>& registry, entt::entity actor) {
    if (registry.all_of<TagStaticActor>(actor)) {
        return kFullHistory;
    }
    if (registry.all_of<TagRigidActor>(actor)) {
        return HistoryOf<CIntegrationRigidVels>(registry, actor);
    }
    if (registry.any_of<TagSoftActor, TagShellActor>(actor)) {
        return HistoryOf<CIntegrationDisplacementSlices>(registry, actor);
    }
    if (registry.all_of<TagRodActor>(actor)) {
        return HistoryOf<CIntegrationRodPoses>(registry, actor);
    }
    if (registry.all_of<TagArticulatedActor>(actor)) {
        return HistoryOf<CIntegrationArticulatedReducedPose>(registry, actor);
    }
    return kFullHistory;
}

// Resizes an owning vector only when its length changes (then to exactly the new length, unless
// that equals its capacity) and copies count values into it.
void Assign(Matrix<float, -1, 1>& out, const float* values, int32_t count) {
    out.Resize(count);
    if (count > 0) {
        std::memcpy(out.Data(), values, sizeof(float) * size_t(count));
    }
}

} // namespace

TimeIntegratorParams CreateIslandTimeIntegrationParams(const entt::basic_registry<entt::entity>& registry,
                                                       const CIslandDescendants& descendants,
                                                       IntegrationMethod method) {
    // History length H: 1 + the fewest earlier levels kept by any actor; no actor means none.
    int64_t history = 0;
    if (!descendants.actors.empty()) {
        int64_t fewest = std::numeric_limits<int64_t>::max();
        for (const entt::entity actor : descendants.actors) {
            fewest = std::min(fewest, StoredLevels(registry, actor));
        }
        history = 1 + fewest;
    }
    IntegrationMethod effective = method;
    if (method == IntegrationMethod::BDF2) {
        effective = history > 1 ? IntegrationMethod::BDF2 : IntegrationMethod::BackwardEuler;
    } else if (method == IntegrationMethod::BDF3) {
        effective = history > 2   ? IntegrationMethod::BDF3
                    : history == 2 ? IntegrationMethod::BDF2
                                   : IntegrationMethod::BackwardEuler;
    }
    return integration::MakeTimeIntegratorParams(effective);
}

void SetTimeIntegratorState(entt::basic_registry<entt::entity>& registry, Span<const entt::entity> actors,
                            const TimeIntegratorParams& params, int32_t stage) {
    const CSceneTime* time = registry.ctx().find<CSceneTime>();
    TARVO_ASSERT_MSG(time != nullptr, "The registry holds no scene time.");
    if (time == nullptr || stage < 0 || stage >= params.numStages) {
        TARVO_ASSERT_MSG(stage >= 0 && stage < params.numStages, "Stage %i outside the method's stages.", int(stage));
        return;
    }
    const float dt = float(time->_deltaSeconds);
    const int32_t n = params.numStages;
    const float* a = params.stageMatrix.Data();
    // In this order, in single precision.
    const float stageStepSize = (params.dtScale * a[int64_t(stage) * n + stage]) * dt;

    for (const entt::entity actor : actors) {
        auto* state = registry.try_get<CTimeIntegratorState>(actor);
        if (state == nullptr) {
            continue;
        }
        state->stageStepSize = stageStepSize;
        state->stageIndex = stage;
        state->numSteps = params.numSteps;
        Assign(state->stepStartWeights, params.historyWeights.Data(), params.historyWeights.Rows());
        state->numStages = params.numStages;
        Assign(state->finalWeights, params.stageEndWeights.Data(), params.stageEndWeights.Rows());
        // Row `stage` of A (its first `stage` entries) times the leading block of A^-1, which for a
        // lower-triangular A is the inverse of A's leading block. Read column-major, the row-major
        // inverse is its transpose.
        state->stageWeights.Resize(stage);
        if (stage > 0) {
            details::DenseMatVec(state->stageWeights.Data(),
                                 details::ColMajorAccessor<const float>{params.stageMatrixInverse.Data(), n},
                                 a + int64_t(stage) * n, stage, stage);
        }
    }
}

} // namespace tarvo::solver
