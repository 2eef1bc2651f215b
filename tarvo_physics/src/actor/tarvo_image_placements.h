#pragma once

// The restore's check of deformable bodies' nodes where an image places the body: each record's
// own check holds the nodes with the body's live placement, and an image that moves the body too
// (9,000 m out, a node 5,000 m beyond it) would put nodes past the placement limit.

#include <string>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/utils/format_string.h"
#include "tarvo_core/utils/transform.h"

#include "actor/tarvo_common_components.h"
#include "ecs/tarvo_capture.h"

namespace tarvo {

// The node refusal naming C's record.
template <typename C> const char* NodeRefusalOf() {
    static const std::string text = FormatString("%s Record: %s.", kRestoredNodeProblem,
                                                 RIdidiveTypeTraits<C>::GetTypeInfo()._nameWithNamespace);
    return text.c_str();
}

// For the actors tagged Tag that the image places elsewhere than the scene (MovedImagePlacement):
// the nodes of the image's Current record and of each entry of its History record's prevSteps,
// where that placement puts them, by problemOf(entity, value, placement), which gives a problem
// or null; the refusal naming the first record with one, or null. Images that move no such actor
// decode nothing more.
template <typename Tag, typename Current, typename History, typename ProblemOf>
const char* NodesWhereTheImagePlaces(const entt::basic_registry<entt::entity>& registry,
                                     const capture::ImageRawRecords& image, const ProblemOf& problemOf) {
    bool moved = false;
    for (const entt::entity e : registry.view<const Tag, const CRootTransform>()) {
        TransformRT placement;
        moved = moved || MovedImagePlacement(registry, image, e, placement) != nullptr;
    }
    if (!moved) {
        return nullptr;
    }
    const char* problem = nullptr;
    image.ForEachDecoded<Current>(registry, [&](entt::entity e, const Current& value) {
        TransformRT placement;
        const TransformRT* at = problem == nullptr ? MovedImagePlacement(registry, image, e, placement) : nullptr;
        if (at != nullptr && problemOf(e, value, at) != nullptr) {
            problem = NodeRefusalOf<Current>();
        }
    });
    image.ForEachDecoded<History>(registry, [&](entt::entity e, const History& history) {
        TransformRT placement;
        const TransformRT* at = problem == nullptr ? MovedImagePlacement(registry, image, e, placement) : nullptr;
        for (size_t k = 0; at != nullptr && problem == nullptr && k < history.prevSteps.size(); ++k) {
            if (problemOf(e, history.prevSteps[k], at) != nullptr) {
                problem = NodeRefusalOf<History>();
            }
        }
    });
    return problem;
}

} // namespace tarvo
