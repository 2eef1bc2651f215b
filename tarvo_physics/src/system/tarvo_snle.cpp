/*
 * Registers the nonlinear-system blocks as registry components and counts the values that a
 * derivative matrix holds, whichever storage it uses.
 */
#include "system/tarvo_snle.h"

#include <type_traits>
#include <variant>

#include "ecs/tarvo_ecs_registry.h"

namespace tarvo {
namespace snle {

void InitializeOnce(entt::basic_registry<entt::entity>& registry) {
    ecs::RegisterComponent<CActorSnle>(registry);
    ecs::RegisterComponent<CCompoundConstraintSnle>(registry);
    ecs::RegisterComponent<CIslandContactSnle>(registry);
    ecs::RegisterComponent<CSkinnedContactSnle>(registry);
    ecs::RegisterComponent<CSkinnedInteractionSnle>(registry);
    ecs::RegisterComponent<CSoftSkinnedUnposedSnle>(registry);
}

int64_t NumStoredValues(const DResidualMatrix& matrix) {
    return std::visit(
        [](const auto& m) -> int64_t {
            using M = std::decay_t<decltype(m)>;
            // A dense matrix has no list of stored entries, so its size is rows times columns,
            // widened before the product: 12 by 12 gives 144.
            if constexpr (std::is_same_v<M, Matrix<float, -1, -1>>) {
                return int64_t(m.Rows()) * m.Cols();
            } else {
                return int64_t(m._v.size());
            }
        },
        matrix);
}

} // namespace snle
} // namespace tarvo
